/*
 * Picks the writer for the negotiated format and hands it the gathering, the escaping scheme and
 * the buffer. An error can come from the protocol-buffer writer; the two text writers report none.
 */
#include "pkg/prom/encoder.hpp"

#include "pkg/prom/openmetrics_encoder.hpp"
#include "pkg/prom/proto_encoder.hpp"
#include "pkg/prom/text_encoder.hpp"

namespace kestrix::prom {

errors::Error Encode(const Gathering& g, Format format, EscapingScheme scheme, std::string& out,
                     const TextPieces* pieces) {
  switch (format) {
    case Format::kText:
      EncodeText(g, scheme, out, pieces);
      return {};
    case Format::kProtoDelimited:
      return EncodeProto(g, ProtoForm::kDelimited, scheme, out);
    case Format::kProtoText:
      return EncodeProto(g, ProtoForm::kText, scheme, out);
    case Format::kProtoCompactText:
      return EncodeProto(g, ProtoForm::kCompactText, scheme, out);
    case Format::kOpenMetrics:
      EncodeOpenMetrics(g, scheme, out, pieces);
      return {};
  }
  // Reached when no case matches, with nothing appended to out.
  return errors::Error("unknown exposition format");
}

}  // namespace kestrix::prom
