// ReportRetry: which of the agent's three reports the server has not taken
// yet, and at which sampling pass they go again. After a round of reports
// in which some were not taken (refused, an error status, a time-out, no
// connection), those go again at the next pass; each further round that
// still fails doubles the wait in passes, up to the passes of the resend
// period. Each wait is drawn between half of it and all of it, so that
// agents refused together (a fleet behind one address) come back spread
// out. A round in which every report was taken clears it all.
// Main thread only (the main loop owns it).
#pragma once

#include <cstdint>
#include <random>

namespace agent {

// The reports, as bits of a set; a round sends them in this order.
enum AgentReportKind : unsigned {
  kGraphsReport = 1,
  kInfoReport = 2,
  kInstanceReport = 4,
  kAllReports = kGraphsReport | kInfoReport | kInstanceReport,
};

class ReportRetry {
 public:
  // most_passes: the longest wait in passes (at least 1).
  ReportRetry(std::int64_t most_passes, std::uint64_t seed);

  // After a round at pass number pass, which sent every report still due
  // (or all three): those of them not taken (0 when all were).
  void After(std::int64_t pass, unsigned not_taken);
  // The reports due again at pass number pass (0: none).
  unsigned Due(std::int64_t pass) const { return pending_ != 0 && pass >= due_ ? pending_ : 0; }
  unsigned Pending() const { return pending_; }

 private:
  const std::int64_t most_passes_;
  std::mt19937_64 random_;
  unsigned pending_ = 0;
  int failed_rounds_ = 0;  // in a row, since a round had every report taken
  std::int64_t due_ = 0;
};

}  // namespace agent
