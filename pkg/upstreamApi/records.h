// The VSTP message records: the parts of a feed message body that the platform reads.
// Plain values. A list that the message did not give (absent or null) is no list at all,
// which is kept apart from a list with no elements.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace upstreamApi {

// The object under "tiploc".
struct TiplocCode {
  std::string TiplocId;  // "tiploc_id"

  bool operator==(const TiplocCode&) const = default;
};

// The object under "location".
struct LocationTiploc {
  TiplocCode Tiploc;  // "tiploc"

  bool operator==(const LocationTiploc&) const = default;
};

struct ScheduleLocation {
  std::string ScheduledArrivalTime;    // "scheduled_arrival_time"
  std::string ScheduledDepartureTime;  // "scheduled_departure_time"
  std::string ScheduledPassTime;       // "scheduled_pass_time"
  std::string PublicArrivalTime;       // "public_arrival_time"
  std::string PublicDepartureTime;     // "public_departure_time"
  std::string CIFPlatform;             // "CIF_platform"
  std::string CIFLine;                 // "CIF_line"
  LocationTiploc Tiploc;               // "location"

  bool operator==(const ScheduleLocation&) const = default;
};

struct ScheduleSegment {
  std::string SignallingID;      // "signalling_id"
  std::string ATOCCode;          // "atoc_code"
  std::string CIFTrainCategory;  // "CIF_train_category"
  std::string CIFHeadcode;       // "CIF_headcode"
  std::string CIFPowerType;      // "CIF_power_type"
  std::string CIFSpeed;          // "CIF_speed"
  // "schedule_location"
  std::optional<std::vector<upstreamApi::ScheduleLocation>> ScheduleLocation;

  bool operator==(const ScheduleSegment&) const = default;
};

struct Schedule {
  std::string TransactionType;    // "transaction_type"
  std::string ScheduleStartDate;  // "schedule_start_date"
  std::string ScheduleEndDate;    // "schedule_end_date"
  std::string ScheduleDaysRun;    // "schedule_days_runs"
  std::string CIFTrainUID;        // "CIF_train_uid"
  std::string CIFSTPIndicator;    // "CIF_stp_indicator"
  // "schedule_segment"
  std::optional<std::vector<upstreamApi::ScheduleSegment>> ScheduleSegment;

  bool operator==(const Schedule&) const = default;
};

struct VstpMsg {
  Schedule CIFMsg;  // "schedule"

  bool operator==(const VstpMsg&) const = default;
};

// A whole message body.
struct MsgData {
  VstpMsg Data;  // "VSTPCIFMsgV1"

  bool operator==(const MsgData&) const = default;
};

}  // namespace upstreamApi
