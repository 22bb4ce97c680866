// What the process-level tests read of a length-delimited protocol-buffer reply: its families,
// and the start time each counter, histogram or summary family's first series carries.
#pragma once

#include <google/protobuf/io/coded_stream.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "io/prometheus/client/metrics.pb.h"

namespace kestrix::e2e {

namespace pb = io::prometheus::client;

inline constexpr const char* kProtobuf =
    "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited";

// The families of a length-delimited protocol-buffer reply.
inline std::vector<pb::MetricFamily> DecodeFamilies(const std::string& body) {
  std::vector<pb::MetricFamily> families;
  google::protobuf::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(body.data()),
                                            static_cast<int>(body.size()));
  uint32_t size = 0;
  while (in.ReadVarint32(&size)) {
    auto limit = in.PushLimit(static_cast<int>(size));
    pb::MetricFamily family;
    EXPECT_TRUE(family.ParseFromCodedStream(&in) && in.ConsumedEntireMessage());
    in.PopLimit(limit);
    families.push_back(std::move(family));
  }
  return families;
}

// The start time that the first series of each counter, histogram or summary family carries,
// in seconds, by family name; families whose series carry none are left out.
inline std::map<std::string, double> StartTimes(const std::vector<pb::MetricFamily>& families) {
  std::map<std::string, double> times;
  for (const pb::MetricFamily& family : families) {
    if (family.metric_size() == 0) continue;
    const pb::Metric& metric = family.metric(0);
    const google::protobuf::Timestamp* created = nullptr;
#if KESTRIX_PROM_CREATED_TIMESTAMPS
    if (metric.has_counter() && metric.counter().has_created_timestamp()) {
      created = &metric.counter().created_timestamp();
    } else if (metric.has_histogram() && metric.histogram().has_created_timestamp()) {
      created = &metric.histogram().created_timestamp();
    } else if (metric.has_summary() && metric.summary().has_created_timestamp()) {
      created = &metric.summary().created_timestamp();
    }
#endif
    if (created) times[family.name()] = created->seconds() + created->nanos() / 1e9;
  }
  return times;
}

}  // namespace kestrix::e2e
