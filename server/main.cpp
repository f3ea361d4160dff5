/*
 * Entry point: hands "release" commands to their own tool, otherwise parses the options and runs
 * the service, returning 2 for a bad command line and 1 when the service cannot be made.
 */
#include <cstdio>

#include <string_view>

#include "releases.h"
#include "service.h"

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "release") return qv::qvs::ReleaseMain(argc - 2, argv + 2);
  auto command = qv::qvs::ParseCommandLine(argc, argv);
  if (!command) {
    std::fprintf(stderr, "qv-server: %s\n\n%s", command.error().message.c_str(), qv::qvs::kUsage);
    return 2;
  }
  if (command->help) {
    std::fputs(qv::qvs::kUsage, stdout);
    return 0;
  }
  auto service = qv::qvs::Service::Make(command->options);
  if (!service) {
    std::fprintf(stderr, "qv-server: %s\n", service.error().message.c_str());
    return 1;
  }
  std::printf("listening on %s\n", (*service)->Address().c_str());
  // Output to a pipe or file is buffered, so without the flush a waiting reader might not see the
  // address while Run is serving.
  std::fflush(stdout);
  (*service)->Run(/*signals=*/true);
  return 0;
}
