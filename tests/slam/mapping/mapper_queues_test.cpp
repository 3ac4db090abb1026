/*
 * Checks that a report queue holds at most one pending report per point id, with the newest
 * content, and refuses ids outside 0 to 65535; draining pops until the queue reports empty.
 */
#include "slam/mapping/mapper_queues.h"

#include <map>
#include <vector>

#include <gtest/gtest.h>

namespace {

std::vector<slam::ObservationReport> drain(slam::ReportQueue<slam::ObservationReport>& queue) {
  std::vector<slam::ObservationReport> reports;
  slam::ObservationReport report = slam::ObservationReport();
  while (queue.pop(report)) reports.push_back(report);
  return reports;
}

TEST(ReportQueue, KeepsOnePendingReportPerPoint) {
  slam::ReportQueue<slam::ObservationReport> queue;
  queue.push({7, 1, 1, 0, 1});
  queue.push({3, 2, 2, 0, 2});
  queue.push({7, 3, 3, 1, 3});  // replaces the first in place
  const std::vector<slam::ObservationReport> reports = drain(queue);
  ASSERT_EQ(reports.size(), 2u);
  // Point 7 still comes out first: its second report took over the slot of the first instead of
  // joining behind point 3.
  EXPECT_EQ(reports[0].point_id, 7);
  EXPECT_EQ(reports[0].frame, 3);
  EXPECT_EQ(reports[0].level, 1);
  EXPECT_EQ(reports[1].point_id, 3);
  EXPECT_EQ(queue.size(), 0u);
  // After the drain, a point's next report is queued afresh.
  queue.push({7, 4, 4, 0, 4});
  ASSERT_EQ(drain(queue).size(), 1u);
}

TEST(ReportQueue, ManyReportsOverFewPointsStayBoundedAndLatestWins) {
  slam::ReportQueue<slam::ObservationReport> queue;
  std::map<int, int> latest;  // point id -> frame
  for (int k = 0; k < 10000; ++k) {
    // 37 and 100 share no factor, so each run of 100 pushes visits all 100 ids once: 0, 37, 74, 11
    // and so on.
    const int id = (k * 37) % 100;
    queue.push({id, static_cast<float>(k), 0, 0, k});
    latest[id] = k;
    if (k % 997 == 0) {
      // Partial drains interleave with the pushes.
      slam::ObservationReport report;
      if (queue.pop(report)) {
        EXPECT_LE(report.frame, latest[report.point_id]);
      }
    }
  }
  // An upper bound, not an equality: the last pop is at k = 9970, and the 29 later pushes need not
  // bring that id back.
  EXPECT_LE(queue.size(), 100u);
  for (const slam::ObservationReport& report : drain(queue)) EXPECT_EQ(report.frame, latest[report.point_id]);
}

TEST(ReportQueue, IdsNoMapPointCanHaveAreDropped) {
  slam::ReportQueue<slam::OutlierReport> queue;
  for (int id : {-1, 65536, 70000}) queue.push({id});
  EXPECT_EQ(queue.size(), 0u);
  // 65535 is the largest id accepted; pushing it twice leaves one entry.
  queue.push({65535});
  queue.push({65535});
  EXPECT_EQ(queue.size(), 1u);
}

}  // namespace
