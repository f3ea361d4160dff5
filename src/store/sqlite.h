#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace qv::store::sql {

// One open database file. Not safe for concurrent use; the owner serialises callers.
class Db {
 public:
  // Opens (creating when missing) the file at `path`.
  static Result<Db> Open(const std::filesystem::path& path);
  // Runs SQLite's quick check, with the connection kept from writing meanwhile: the first problem it
  // names (or the damage that stopped it), empty when the file is sound.
  Result<std::string> QuickCheck();

  Db() = default;
  Db(Db&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  Db& operator=(Db&& other) noexcept;
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;
  ~Db();

  // Runs a fixed script of statements that take no parameters. Never pass outside text here.
  Status Exec(const char* script);
  Status Close();

  bool open() const { return db_ != nullptr; }
  sqlite3* handle() const { return db_; }
  // The database's message for its last failure.
  Error LastError() const;
  // The last failure found the file damaged or not a database at all.
  bool LastFailureWasDamage() const;
  // Closing normally copies the write-ahead log into the file; a file found damaged is left as it is.
  void KeepFileOnClose();

 private:
  explicit Db(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

// A prepared statement; values only ever reach it through Bind. Finalised when destroyed, which
// also releases any result set still open.
class Stmt {
 public:
  static Result<Stmt> Prepare(const Db& db, std::string_view sql);

  Stmt(Stmt&& other) noexcept : db_(other.db_), st_(std::exchange(other.st_, nullptr)) {}
  Stmt& operator=(Stmt&&) = delete;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt();

  // Parameters are numbered from 1.
  Stmt& Bind(int index, int64_t value);
  Stmt& Bind(int index, double value);
  Stmt& Bind(int index, std::string_view value);

  // True with a row to read, false when done; a bind failure reported here too.
  Result<bool> Step();
  // Runs a statement that returns no rows.
  Status Run();

  int64_t Int(int col) const;
  double Real(int col) const;
  // NULL reads as empty text.
  std::string Text(int col) const;

 private:
  Stmt(sqlite3* db, sqlite3_stmt* st) : db_(db), st_(st) {}
  sqlite3* db_;
  sqlite3_stmt* st_;
  int bind_error_ = 0;
};

}  // namespace qv::store::sql
