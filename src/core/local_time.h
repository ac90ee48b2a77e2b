// Local time stamps.
#pragma once

#include <chrono>
#include <ctime>
#include <string>

namespace corvanel {

using SystemTime = std::chrono::system_clock::time_point;

// The local calendar date and time of a moment.
std::tm local_calendar(SystemTime when);

// "2025-03-03 15:04:05", local time.
std::string log_timestamp(SystemTime when = std::chrono::system_clock::now());

// "2025-03-03T15:04:05+08:00", local time with its UTC offset, to the second.
std::string iso_local_timestamp(SystemTime when = std::chrono::system_clock::now());

// "20250303_150405", local time, for file names.
std::string file_timestamp(SystemTime when = std::chrono::system_clock::now());

}  // namespace corvanel
