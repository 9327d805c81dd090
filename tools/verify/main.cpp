// orvex-web-verify-raw12 DATASET: checks one recorded R7I or T3X9 dataset
// offline, against what its own dataset.info claims: every camera item fully
// decoded, every index and every auxiliary file. Prints the verification
// result as one compact JSON line; changes nothing on disk. Exit 0 when the
// result is printed (PASS or PASS_WITH_DROPS), 1 with "VERIFY FAILED: ..." on
// standard error otherwise.
#include <cstdio>
#include <exception>
#include <filesystem>
#include <map>
#include <string>

#include "recording/manifest.hpp"
#include "recording/verify.hpp"
#include "server/helpers.hpp"
#include "verify/manifest_expectations.hpp"
#include "verify/read_file.hpp"

int main(int argc, char **argv) {
  try {
    orvex_web::web::require(argc == 2, "Usage: orvex-web-verify-raw12 DATASET", 400);
    const std::filesystem::path dataset = argv[1];
    // The dataset directory itself is not taken through a symbolic link
    // either: what is verified is what the recorder wrote there.
    orvex_web::web::requireDirectory(dataset);
    const std::string text = orvex_web::web::readFile(dataset / "dataset.info", 1048576);
    const std::map<std::string, std::string> manifest = orvexk7m::parseManifest(text);
    const nlohmann::json expected = orvexk7m::verificationExpected(manifest);
    const nlohmann::json result = orvexk7m::verifyFiles(dataset, expected, true);
    const std::string line = result.dump() + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    if (std::fflush(stdout) != 0) throw std::runtime_error("cannot write the result");
    return 0;
  } catch (const std::exception &e) {
    std::fprintf(stderr, "VERIFY FAILED: %s\n", e.what());
    return 1;
  }
}
