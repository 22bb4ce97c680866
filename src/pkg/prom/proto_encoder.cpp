#include "pkg/prom/proto_encoder.hpp"

#include <google/protobuf/arena.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/timestamp.pb.h>

#include <chrono>
#include <exception>

#include "io/prometheus/client/metrics.pb.h"

namespace kestrix::prom {

namespace {

namespace pb = io::prometheus::client;

constexpr std::string_view kNameLabel = "__name__";
// A 64-bit varint takes at most ten bytes of seven bits.
constexpr size_t kMaxVarintBytes = 10;

pb::MetricType ToProto(MetricType type) {
  switch (type) {
    case MetricType::kCounter:
      return pb::COUNTER;
    case MetricType::kGauge:
      return pb::GAUGE;
    case MetricType::kHistogram:
      return pb::HISTOGRAM;
    case MetricType::kSummary:
      return pb::SUMMARY;
  }
  return pb::UNTYPED;
}

// Sets `out` to `t`: whole seconds since the epoch (negative before it) and the nanoseconds past
// them, which the protocol-buffer timestamp keeps in [0, 1e9).
[[maybe_unused]] void SetTimestamp(std::chrono::system_clock::time_point t,
                                   google::protobuf::Timestamp& out) {
  auto seconds = std::chrono::floor<std::chrono::seconds>(t);
  out.set_seconds(seconds.time_since_epoch().count());
  out.set_nanos(static_cast<int32_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(t - seconds).count()));
}

// Gives a counter, histogram or summary the time its series started, when it has one and the
// schema it was built with knows the field (Debian 12's does not; see CMakeLists.txt).
template <typename Message>
void SetCreated([[maybe_unused]] const Gathering& g, [[maybe_unused]] const Sample& s,
                [[maybe_unused]] Message& msg) {
#if KESTRIX_PROM_CREATED_TIMESTAMPS
  if (auto created = g.Created(s)) SetTimestamp(*created, *msg.mutable_created_timestamp());
#endif
}

// Fills `msg` with one family, names escaped as the scheme says.
void Fill(const Gathering& g, const Family& family, EscapingScheme scheme, pb::MetricFamily& msg) {
  std::string scratch;
  msg.Clear();
  std::string_view name = EscapeName(family.name, scheme, scratch);
  msg.mutable_name()->assign(name);
  msg.set_help(family.help);
  msg.set_type(ToProto(family.type));
  std::vector<std::string> labelNames;
  labelNames.reserve(family.labelNames.size());
  for (const std::string& label : family.labelNames) {
    labelNames.emplace_back(EscapeName(label, scheme, scratch));
  }
  for (const Sample& s : g.Samples(family)) {
    pb::Metric* metric = msg.add_metric();
    for (size_t i = 0; i < labelNames.size(); ++i) {
      pb::LabelPair* pair = metric->add_label();
      pair->set_name(labelNames[i]);
      std::string_view value = g.LabelValue(s, i);
      if (family.labelNames[i] == kNameLabel) value = EscapeName(value, scheme, scratch);
      pair->mutable_value()->assign(value);
    }
    switch (family.type) {
      case MetricType::kCounter:
        metric->mutable_counter()->set_value(s.value);
        SetCreated(g, s, *metric->mutable_counter());
        break;
      case MetricType::kGauge:
        metric->mutable_gauge()->set_value(s.value);
        break;
      case MetricType::kHistogram: {
        pb::Histogram* h = metric->mutable_histogram();
        h->set_sample_count(s.count);
        h->set_sample_sum(s.value);
        for (const Bucket& b : g.Buckets(s)) {
          pb::Bucket* bucket = h->add_bucket();
          bucket->set_cumulative_count(b.cumulativeCount);
          bucket->set_upper_bound(b.upperBound);
        }
        SetCreated(g, s, *h);
        break;
      }
      case MetricType::kSummary: {
        pb::Summary* summary = metric->mutable_summary();
        summary->set_sample_count(s.count);
        summary->set_sample_sum(s.value);
        SetCreated(g, s, *summary);
        break;
      }
    }
  }
}

void AppendVarint(std::string& out, uint64_t value) {
  uint8_t buf[kMaxVarintBytes];
  uint8_t* end = google::protobuf::io::CodedOutputStream::WriteVarint64ToArray(value, buf);
  out.append(reinterpret_cast<const char*>(buf), end - buf);
}

errors::Error Encode(const Gathering& g, ProtoForm form, EscapingScheme scheme, std::string& out) {
  // The length-delimited form is the one that carries names as they are.
  if (form == ProtoForm::kDelimited) scheme = EscapingScheme::kAllowUtf8;
  google::protobuf::TextFormat::Printer printer;
  printer.SetSingleLineMode(form == ProtoForm::kCompactText);
  // The messages of one family live on an arena: a handful of block allocations instead of
  // several per series.
  google::protobuf::Arena arena;
  std::string text;
  for (const Family& family : g.families) {
    arena.Reset();
    auto& msg = *google::protobuf::Arena::CreateMessage<pb::MetricFamily>(&arena);
    Fill(g, family, scheme, msg);
    if (form == ProtoForm::kDelimited) {
      AppendVarint(out, msg.ByteSizeLong());
      if (!msg.AppendToString(&out)) {
        return errors::Errorf("cannot encode metric family {}", family.name);
      }
      continue;
    }
    text.clear();
    if (!printer.PrintToString(msg, &text)) {
      return errors::Errorf("cannot encode metric family {} as text", family.name);
    }
    out.append(text);
    out.push_back('\n');
  }
  return {};
}

}  // namespace

errors::Error EncodeProto(const Gathering& g, ProtoForm form, EscapingScheme scheme,
                          std::string& out) {
  // The protocol-buffer library may throw (out of memory); nothing of it leaves this package.
  try {
    return Encode(g, form, scheme, out);
  } catch (const std::exception& e) {
    return errors::Errorf("cannot encode metric families: {}", e.what());
  }
}

}  // namespace kestrix::prom
