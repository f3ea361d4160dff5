/*
 * Holds the usage text and turns the command line into a Command, or into an error that names what
 * is wrong. The loop brings "--name=value" and "--name value" to the same pair before it looks at
 * the name. Rules that involve several options are checked after the loop, so options may come in
 * any order.
 */
#include <charconv>
#include <string_view>

#include "service.h"

namespace qv::qvs {

const char kUsage[] =
    "usage: qv-server --listen HOST:PORT [--tls-cert FILE --tls-key FILE] [--gamedata DIR] [--releases DIR]\n"
    "       qv-server release keygen|sign ...   (see qv-server release --help)\n"
    "\n"
    "Serves Quarry Vane's friends (WebSocket /ws), squads, the join page, the health and pending-invite\n"
    "requests and, with --gamedata, a mirror of the game data.\n"
    "\n"
    "  --listen HOST:PORT   address to listen on (an IP address; port 0 picks a free port)\n"
    "  --tls-cert FILE      certificate chain (PEM); with --tls-key serves https and wss\n"
    "  --tls-key FILE       private key (PEM)\n"
    "  --gamedata DIR       game-data mirror: DIR/regular_maps.json, DIR/tdmaps.json, DIR/svg/*.svg\n"
    "  --releases DIR       publishes DIR/manifest.json on /api/update and its files on /download/\n"
    "  --help               this text\n"
    "\n"
    "Without a certificate it speaks plain HTTP and listens only on a loopback address.\n";

Result<Command> ParseCommandLine(int argc, const char* const* argv) {
  Command c;
  bool listen = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // Help ends parsing at once, so it works without --listen; an error in an earlier argument is
    // still reported first.
    if (arg == "--help" || arg == "-h") {
      c.help = true;
      return c;
    }
    std::string_view value;
    // Splits at the first '=', so a value may contain more of them. An argument without leading
    // dashes keeps an empty value and ends up as an unknown option.
    if (size_t eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
    } else if (arg.starts_with("--")) {
      if (i + 1 >= argc) return Fail(std::string(arg) + ": missing value");
      value = argv[++i];
    }
    if (arg == "--listen") {
      // The last colon separates the port, since an IPv6 address has colons of its own: "[::1]:80"
      // gives "[::1]" and "80", and the brackets are then taken off to leave "::1".
      size_t colon = value.rfind(':');
      if (colon == std::string_view::npos) return Fail("--listen: want HOST:PORT");
      std::string_view host = value.substr(0, colon), port = value.substr(colon + 1);
      if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
      unsigned p = 0;
      auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
      // The number must use up the whole text: "80x" stops early and is refused, and 70000 parses
      // but is above the port range.
      if (host.empty() || port.empty() || ec != std::errc() || end != port.data() + port.size() ||
          p > 65535) {
        return Fail("--listen: want HOST:PORT");
      }
      c.options.host = std::string(host);
      c.options.port = static_cast<uint16_t>(p);
      listen = true;
    } else if (arg == "--tls-cert") {
      c.options.tls_cert = value;
    } else if (arg == "--tls-key") {
      c.options.tls_key = value;
    } else if (arg == "--gamedata") {
      c.options.gamedata = value;
    } else if (arg == "--releases") {
      c.options.releases = value;
    } else {
      return Fail("unknown option " + std::string(arg));
    }
  }
  if (!listen) return Fail("--listen is required");
  if (c.options.tls_cert.empty() != c.options.tls_key.empty()) {
    return Fail("--tls-cert and --tls-key go together");
  }
  return c;
}

}  // namespace qv::qvs
