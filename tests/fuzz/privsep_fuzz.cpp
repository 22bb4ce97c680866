// What the serving side sends the privileged side: a request's kind (the first two bytes) and
// its payload (the rest), decoded as the privileged side decodes every request; and the same
// bytes as an answer's fields, decoded as the serving side decodes them.
//
// Promises checked: decoding never reads past the payload, and a request that decodes encodes
// back to the same bytes (nothing in a payload is passed over).
#include <cstdint>

#include "fuzz_input.hpp"
#include "internal/privsep/messages.hpp"
#include "internal/privsep/wire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestrix;
  if (size < 2) return 0;
  const uint16_t kind = static_cast<uint16_t>(data[0] | (data[1] << 8));
  const std::string_view payload = fuzz::Text(data + 2, size - 2);
  errors::Result<privsep::Request> request = privsep::DecodeRequest(kind, payload);
  if (request.ok()) {
    fuzz::Check(privsep::EncodeRequest(request.value()) == payload,
                "a request decoded encodes back to its bytes", payload);
  }
  privsep::FieldReader outcomeIn(payload);
  privsep::Outcome outcome;
  (void)privsep::DecodeOutcome(outcomeIn, outcome);
  privsep::FieldReader prepareIn(payload);
  privsep::PrepareAnswer prepared;
  (void)privsep::DecodePrepare(prepareIn, prepared);
  privsep::FieldReader findingsIn(payload);
  std::vector<hostcheck::Finding> findings;
  (void)privsep::DecodeFindings(findingsIn, findings);
  privsep::FieldReader bpfIn(payload);
  bpfstats::ProcessBpf bpf;
  (void)privsep::DecodeBpf(bpfIn, bpf);
  return 0;
}
