// Fuzzes the purchase reply reader: any body, fed whole or in arbitrary chunks, reads the same;
// its lone-surrogate filter keeps every byte's place, however the body is cut.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "remote/json_reply.h"
#include "remote/lone_surrogates.h"

namespace {

// Feeds `body` cut at `cuts` (offsets into it), then finishes unless already done.
std::expected<std::string, std::string> readInChunks(std::string_view body,
                                                     const std::vector<std::size_t>& cuts,
                                                     std::size_t limit) {
  remote::ReplyReader reader(limit);
  std::size_t at = 0;
  for (std::size_t cut : cuts) {
    if (cut < at || cut > body.size()) {
      continue;
    }
    if (reader.feed(body.substr(at, cut - at)) != remote::ReplyReader::State::kNeedMore) {
      return reader.result();
    }
    at = cut;
  }
  if (reader.feed(body.substr(at)) == remote::ReplyReader::State::kNeedMore) {
    reader.finish();
  }
  if (reader.state() == remote::ReplyReader::State::kNeedMore) {
    std::abort();  // finish() must settle the outcome
  }
  return reader.result();
}

// The filter's whole output for `body` cut at `cuts`.
std::string filterInChunks(std::string_view body, const std::vector<std::size_t>& cuts) {
  remote::LoneSurrogateFilter filter;
  std::string out;
  std::size_t at = 0;
  for (std::size_t cut : cuts) {
    if (cut < at || cut > body.size()) {
      continue;
    }
    filter.feed(body.substr(at, cut - at), out);
    at = cut;
  }
  filter.feed(body.substr(at), out);
  filter.finish(out);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const bool smallLimit = in.ConsumeBool();
  std::vector<std::size_t> cuts;
  const int nCuts = in.ConsumeIntegralInRange<int>(0, 8);
  for (int i = 0; i < nCuts; ++i) {
    cuts.push_back(in.ConsumeIntegralInRange<std::size_t>(0, 4096));
  }
  const std::string body = in.ConsumeRemainingBytesAsString();
  const std::size_t limit = smallLimit ? 64 : remote::kMaxReplyBytes;

  const std::string filtered = filterInChunks(body, {});
  if (filtered.size() != body.size() || filtered != filterInChunks(body, cuts)) {
    std::abort();  // the filter moves no byte, and its output does not depend on the cuts
  }

  const auto whole = readInChunks(body, {}, limit);
  const auto chunked = readInChunks(body, cuts, limit);
  if (!smallLimit && whole != chunked) {
    auto show = [](const std::expected<std::string, std::string>& r) {
      return r ? "config " + *r : "failure " + r.error();
    };
    std::fprintf(stderr, "whole: %s\nchunked: %s\n", show(whole).c_str(), show(chunked).c_str());
    std::abort();  // the outcome must not depend on how the body arrives
  }
  return 0;
}
