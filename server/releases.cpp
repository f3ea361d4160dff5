/*
 * Makes and publishes signed releases. On the command line, ReleaseMain collects the options and
 * runs Keygen, which creates the signing key, or Sign, which hashes the files, signs a manifest
 * and places everything in one folder. In the running server, ReleaseAnswer reads that same folder
 * to answer update checks and downloads. The two sides share only the folder: the manifest's name
 * and the flat layout have to agree between Sign and ReleaseAnswer.
 */
#include "releases.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "base/files.h"
#include "base/sha256.h"
#include "shared/auth.h"
#include "shared/manifest.h"

namespace qv::qvs {
namespace {

namespace fs = std::filesystem;

HttpAnswer NotFound() { return {.status = 404, .type = "text/plain; charset=utf-8", .body = "not found\n"}; }

// Reads the base64 line that Keygen writes. The line end is trimmed first, and the length check
// turns away files that decode but are not a seed.
Result<std::string> ReadSeed(const fs::path& file) {
  auto text = ReadFile(file);
  if (!text) return std::unexpected(text.error());
  std::string_view t = *text;
  while (!t.empty() && (t.back() == '\n' || t.back() == '\r' || t.back() == ' ')) t.remove_suffix(1);
  auto seed = shared::Base64Decode(t);
  if (!seed || seed->size() != shared::kSeedBytes) return Fail(file.string() + ": not a release key");
  return *seed;
}

int Keygen(const fs::path& out) {
  auto seed = shared::SecureRandom(shared::kSeedBytes);
  // A failure to get random bytes is carried over into pub, so the one check below covers both
  // steps.
  auto pub = seed ? shared::PublicKeyOf(*seed) : Result<std::string>(std::unexpected(seed.error()));
  if (!pub) {
    std::fprintf(stderr, "qv-server release keygen: %s\n", pub.error().message.c_str());
    return 1;
  }
  // Never over an existing key: losing the private half would strand every installed copy.
  int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::fprintf(stderr, "qv-server release keygen: %s: %s\n", out.c_str(), std::strerror(errno));
    return 1;
  }
  std::string text = shared::Base64Encode(*seed) + "\n";
  // The mode is set again because the umask may have changed what open was given. The key must be
  // written in full and flushed to disk before its public half is printed; otherwise the file is
  // removed.
  bool ok = ::fchmod(fd, 0600) == 0 && ::write(fd, text.data(), text.size()) == ssize_t(text.size()) &&
            ::fsync(fd) == 0;
  // close stands first so that it runs even when an earlier step has failed.
  ok = ::close(fd) == 0 && ok;
  if (!ok) {
    std::fprintf(stderr, "qv-server release keygen: %s: %s\n", out.c_str(), std::strerror(errno));
    ::unlink(out.c_str());
    return 1;
  }
  std::printf("%s\n", shared::Base64Encode(*pub).c_str());
  return 0;
}

Status CopyInto(const fs::path& from, const fs::path& dir) {
  std::error_code ec;
  fs::path to = dir / from.filename();
  // The installer may already lie in the output folder. Copying a file onto itself is an error, so
  // that case counts as done.
  if (fs::exists(to, ec) && fs::equivalent(from, to, ec)) return {};
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (ec) return Fail("copy " + from.string() + ": " + ec.message());
  return {};
}

// An empty app means a release without a self-update file; notes may be empty too.
struct SignArgs {
  fs::path key, installer, app, out;
  std::string version, notes;
};

// Order matters: hash, sign, verify, copy, and write the manifest last. A failure before the last
// step leaves an earlier manifest in the folder as it was.
int Sign(const SignArgs& a) {
  auto fail = [](const std::string& why) {
    std::fprintf(stderr, "qv-server release sign: %s\n", why.c_str());
    return 1;
  };
  auto seed = ReadSeed(a.key);
  if (!seed) return fail(seed.error().message);
  shared::Manifest m;
  m.Version = a.version;
  // Only the bare file name goes into the manifest, because the file is copied straight into the
  // output folder and is asked for there by that name.
  m.File = a.installer.filename().string();
  m.Notes = a.notes;
  m.Date = fmt::format("{:%Y-%m-%d}", fmt::gmtime(std::time(nullptr)));
  auto installer = HashFile(a.installer);
  if (!installer) return fail(installer.error().message);
  m.Size = installer->size;
  m.SHA256 = installer->sha256;
  if (!a.app.empty()) {
    auto app = HashFile(a.app);
    if (!app) return fail(app.error().message);
    m.App = a.app.filename().string();
    m.AppSize = app->size;
    m.AppSHA256 = app->sha256;
  }
  // The manifest is complete by now; nothing below changes its fields, so what is checked and
  // written is what was signed.
  if (auto s = shared::SignManifest(*seed, m); !s) return fail(s.error().message);
  // Refuse to publish what the program would refuse: check with the public half, as the program does.
  auto pub = shared::PublicKeyOf(*seed);
  if (!pub) return fail(pub.error().message);
  if (auto v = shared::Verify(*pub, m); !v) return fail(v.error().message);
  if (!m.App.empty()) {
    if (auto v = shared::VerifyApp(*pub, m); !v) return fail(v.error().message);
  }
  std::error_code ec;
  fs::create_directories(a.out, ec);
  if (ec) return fail("mkdir " + a.out.string() + ": " + ec.message());
  if (auto s = CopyInto(a.installer, a.out); !s) return fail(s.error().message);
  if (!a.app.empty()) {
    if (auto s = CopyInto(a.app, a.out); !s) return fail(s.error().message);
  }
  fs::path manifest = a.out / "manifest.json";
  // Written as one atomic replacement, so a server reading the folder meanwhile gets the old
  // manifest or the new one, not a part.
  if (auto s = WriteFileAtomic(manifest, shared::ManifestText(m, 2) + "\n"); !s)
    return fail(s.error().message);
  // The server reads it, and it holds nothing secret.
  fs::permissions(
      manifest,
      fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read, ec);
  std::printf("signed %s (%s) into %s\n", m.Version.c_str(), m.File.c_str(), manifest.c_str());
  return 0;
}

}  // namespace

const char kReleaseUsage[] =
    "usage: qv-server release keygen --out KEYFILE\n"
    "       qv-server release sign --key KEYFILE --version V --installer FILE [--app FILE] [--notes TEXT]\n"
    "                              --out DIR\n"
    "\n"
    "keygen writes a new release signing key to KEYFILE (readable by its owner only; an existing file is\n"
    "never replaced) and prints its public half in base64: build the program with QV_RELEASE_KEY set to it.\n"
    "sign copies the installer (and the self-update file) into DIR and writes the signed DIR/manifest.json,\n"
    "which `qv-server --releases DIR` publishes.\n";

// Accepts a plain file name only: "a.exe" passes, while ".exe" is too short, and "../a.exe" or
// "C:a.exe" contain a separator or a colon. The ending is case-sensitive, so "a.EXE" is refused.
bool ReleaseFileName(std::string_view name) {
  return name.size() > 4 && name.ends_with(".exe") && name.find_first_of("/\\:") == std::string_view::npos &&
         name.front() != '.';
}

FileBody::~FileBody() {
  if (fd >= 0) ::close(fd);
}

// An empty optional means the path is not one of these routes and the caller may try others; a 404
// means it is one, but there is nothing to send.
std::optional<HttpAnswer> ReleaseAnswer(const fs::path& releases, std::string_view path) {
  if (path == "/api/update") {
    if (releases.empty()) return HttpAnswer{.status = 204};
    auto text = ReadFile(releases / "manifest.json");
    if (!text) {
      std::error_code ec;
      // A manifest that does not exist means nothing is published, which is a normal 204; one that
      // exists but cannot be read is a server error.
      if (!fs::exists(releases / "manifest.json", ec)) return HttpAnswer{.status = 204};
      return HttpAnswer{.status = 500, .type = "text/plain; charset=utf-8", .body = "read failed\n"};
    }
    return HttpAnswer{
        .type = "application/json", .body = std::move(*text), .headers = {{"Cache-Control", "no-cache"}}};
  }
  if (path.starts_with("/download/")) {
    // 10 is the length of "/download/".
    std::string_view name = path.substr(10);
    if (releases.empty() || !ReleaseFileName(name)) return NotFound();
    fs::path file = releases / std::string(name);
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return NotFound();
    // Opened now and sent from this descriptor: the length announced is the length of what is sent,
    // even when the folder's file is replaced meanwhile.
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
      return HttpAnswer{.status = 500, .type = "text/plain; charset=utf-8", .body = "read failed\n"};
    // Takes ownership of the descriptor at once, so it is closed on the return below too. The size
    // is filled in after fstat.
    auto body = std::make_shared<FileBody>(fd, 0);
    // Checked again on the open descriptor, since the name may have come to mean another file
    // after stat. Had it become a pipe, O_NONBLOCK keeps the open from waiting for a writer.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return NotFound();
    body->size = int64_t(st.st_size);
    return HttpAnswer{.type = "application/octet-stream", .file = std::move(body)};
  }
  return std::nullopt;
}

// Here argv[0] is the verb, not the program name. Returns 2 for wrong usage, otherwise the result
// of the command, which is 0 or 1.
int ReleaseMain(int argc, const char* const* argv) {
  if (argc < 1) {
    std::fputs(kReleaseUsage, stderr);
    return 2;
  }
  std::string_view verb = argv[0];
  SignArgs a;
  // Kept apart from the text, so that a version given as an empty string still counts as given.
  bool has_version = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kReleaseUsage, stdout);
      return 0;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "qv-server release: %s: missing value\n\n%s", argv[i], kReleaseUsage);
      return 2;
    }
    std::string value = argv[++i];
    if (arg == "--key") {
      a.key = value;
    } else if (arg == "--version") {
      a.version = value;
      has_version = true;
    } else if (arg == "--installer") {
      a.installer = value;
    } else if (arg == "--app") {
      a.app = value;
    } else if (arg == "--notes") {
      a.notes = value;
    } else if (arg == "--out") {
      a.out = value;
    } else {
      // i has already moved on to the value, so the option's name is one place back.
      std::fprintf(stderr, "qv-server release: unknown option %s\n\n%s", argv[i - 1], kReleaseUsage);
      return 2;
    }
  }
  // A key, version or installer belongs to signing; with one of them keygen does not run and the
  // usage text is printed.
  if (verb == "keygen" && !a.out.empty() && a.key.empty() && !has_version && a.installer.empty()) {
    return Keygen(a.out);
  }
  if (verb == "sign" && !a.key.empty() && has_version && !a.installer.empty() && !a.out.empty()) {
    return Sign(a);
  }
  std::fputs(kReleaseUsage, stderr);
  return 2;
}

}  // namespace qv::qvs
