#include "store/sqlite.h"

#include <sqlite3.h>

namespace qv::store::sql {

Result<Db> Db::Open(const std::filesystem::path& path) {
  sqlite3* db = nullptr;
  // The owner guards the one connection with its own lock, so SQLite's per-call mutex is not needed.
  // SQLite takes UTF-8 names on every system.
  const std::u8string name = path.u8string();
  int rc = sqlite3_open_v2(reinterpret_cast<const char*>(name.c_str()), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string why = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    return Fail(std::move(why));
  }
  sqlite3_extended_result_codes(db, 0);
  return Db(db);
}

Db& Db::operator=(Db&& other) noexcept {
  if (this != &other) {
    Close();
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Db::~Db() { Close(); }

Status Db::Exec(const char* script) {
  if (!db_) return Fail("database is closed");
  char* msg = nullptr;
  if (sqlite3_exec(db_, script, nullptr, nullptr, &msg) != SQLITE_OK) {
    std::string why = msg ? msg : sqlite3_errmsg(db_);
    sqlite3_free(msg);
    return Fail(std::move(why));
  }
  return {};
}

Status Db::Close() {
  if (!db_) return {};
  // close_v2 never leaves the handle half-open: statements still alive close it when they finish.
  int rc = sqlite3_close_v2(db_);
  db_ = nullptr;
  if (rc != SQLITE_OK) return Fail(sqlite3_errstr(rc));
  return {};
}

Error Db::LastError() const { return Error{db_ ? sqlite3_errmsg(db_) : "database is closed"}; }

bool Db::LastFailureWasDamage() const {
  if (!db_) return false;
  int code = sqlite3_errcode(db_) & 0xff;
  return code == SQLITE_CORRUPT || code == SQLITE_NOTADB;
}

void Db::KeepFileOnClose() {
  if (db_) sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
}

Result<std::string> Db::QuickCheck() {
  if (auto s = Exec("PRAGMA query_only = 1"); !s) return std::unexpected(s.error());
  // A file too broken to be checked at all is a problem found, not a failure of the check.
  auto run = [this]() -> Result<std::string> {
    auto st = Stmt::Prepare(*this, "PRAGMA quick_check(1)");
    if (!st)
      return LastFailureWasDamage() ? Result<std::string>(st.error().message) : std::unexpected(st.error());
    auto row = st->Step();
    if (!row)
      return LastFailureWasDamage() ? Result<std::string>(row.error().message) : std::unexpected(row.error());
    return *row && st->Text(0) != "ok" ? st->Text(0) : std::string();
  };
  auto problem = run();
  if (auto s = Exec("PRAGMA query_only = 0"); !s && problem) return std::unexpected(s.error());
  return problem;
}

Result<Stmt> Stmt::Prepare(const Db& db, std::string_view sql) {
  if (!db.open()) return Fail("database is closed");
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db.handle(), sql.data(), static_cast<int>(sql.size()), &st, nullptr) != SQLITE_OK) {
    return std::unexpected(db.LastError());
  }
  return Stmt(db.handle(), st);
}

Stmt::~Stmt() { sqlite3_finalize(st_); }

Stmt& Stmt::Bind(int index, int64_t value) {
  if (int rc = sqlite3_bind_int64(st_, index, value); rc != SQLITE_OK && !bind_error_) bind_error_ = rc;
  return *this;
}

Stmt& Stmt::Bind(int index, double value) {
  if (int rc = sqlite3_bind_double(st_, index, value); rc != SQLITE_OK && !bind_error_) bind_error_ = rc;
  return *this;
}

Stmt& Stmt::Bind(int index, std::string_view value) {
  int rc = sqlite3_bind_text64(st_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK && !bind_error_) bind_error_ = rc;
  return *this;
}

Result<bool> Stmt::Step() {
  if (bind_error_) return Fail(sqlite3_errstr(bind_error_));
  switch (sqlite3_step(st_)) {
    case SQLITE_ROW:
      return true;
    case SQLITE_DONE:
      return false;
    default:
      return Fail(sqlite3_errmsg(db_));
  }
}

Status Stmt::Run() {
  auto r = Step();
  if (!r) return std::unexpected(r.error());
  return {};
}

int64_t Stmt::Int(int col) const { return sqlite3_column_int64(st_, col); }

double Stmt::Real(int col) const { return sqlite3_column_double(st_, col); }

std::string Stmt::Text(int col) const {
  const unsigned char* p = sqlite3_column_text(st_, col);
  if (!p) return {};
  return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(st_, col)));
}

}  // namespace qv::store::sql
