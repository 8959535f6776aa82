// The textfile's figures of one run: each count under its own name and label.
#include "cif/metrics_file.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(CifMetricsFile, CountsGoUnderTheirOwnLabels) {
  CifRunMetrics m;
  m.Success = true;
  m.Counts.Created = 1;
  m.Counts.Replaced = 2;
  m.Counts.Deleted = 3;
  m.Counts.AssociationsCreated = 4;
  m.Counts.AssociationsReplaced = 5;
  m.Counts.AssociationsDeleted = 6;
  m.Counts.Associations = 99;  // lines read: no figure of its own
  const std::string text = CifMetricsText(m, "");
  for (const char* line : {"planwright_cif_schedules{operation=\"created\"} 1\n",
                           "planwright_cif_schedules{operation=\"replaced\"} 2\n",
                           "planwright_cif_schedules{operation=\"deleted\"} 3\n",
                           "# TYPE planwright_cif_associations gauge\n",
                           "planwright_cif_associations{operation=\"created\"} 4\n",
                           "planwright_cif_associations{operation=\"replaced\"} 5\n",
                           "planwright_cif_associations{operation=\"deleted\"} 6\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << text;
  }
}

}  // namespace
