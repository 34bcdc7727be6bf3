/*
 * Reads a named fixture file from the test data directory, throwing on failure so a missing
 * fixture aborts the calling test.
 */
#include "agent/text.h"
#include "fake_sink.h"
#include "util/file.h"

namespace agent_test {

std::string Fixture(const std::string& name) {
  std::string text;
  if (auto err = util::ReadFile(std::string(KORVANE_TEST_DATA) + "/" + name, &text)) {
    throw std::runtime_error(err.Message());
  }
  return text;
}

}  // namespace agent_test
