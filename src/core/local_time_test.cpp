#include "core/local_time.h"

#include <gtest/gtest.h>

namespace corvanel {
namespace {

TEST(CalendarDate, LeapYearsAndMonthLengths) {
  struct Case {
    int year, month, day;
    bool exists;
  };
  const Case cases[] = {
      {2024, 2, 29, true},  {2023, 2, 29, false}, {1900, 2, 29, false}, {2000, 2, 29, true},
      {2024, 4, 30, true},  {2024, 4, 31, false}, {2024, 12, 31, true}, {2024, 13, 1, false},
      {2024, 0, 1, false},  {2024, 1, 0, false},  {1, 1, 1, true},      {0, 1, 1, false},
      {9999, 12, 31, true},
  };
  for (const Case& c : cases) {
    auto date = calendar_date(c.year, c.month, c.day);
    EXPECT_EQ(date.has_value(), c.exists) << c.year << "-" << c.month << "-" << c.day;
    if (date) {
      EXPECT_EQ(int(date->year()), c.year);
    }
  }
}

}  // namespace
}  // namespace corvanel
