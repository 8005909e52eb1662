// Fuzzes form parsing: URL-encoded text, multipart bodies, and formValue over any content type.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "http/form.h"
#include "http/request.h"

namespace {

using Form = std::map<std::string, std::vector<std::string>, std::less<>>;

}  // namespace

// Cuts the input into a mode, a method, a content type, a query and a body, then runs one of three
// ways into the form parser. Results are dropped: a finding is a crash, a hang or a sanitizer
// report. The order of the reads decides what a saved input means, so changing it alters the
// corpus.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  static const char* const kMethods[] = {"POST", "GET", "PUT", "PATCH"};
  static const char* const kTypes[] = {
      "application/x-www-form-urlencoded", "multipart/form-data; boundary=XyZ",
      "multipart/form-data; boundary=\"a b\"", "Multipart/Form-Data;boundary=-"};
  const int mode = in.ConsumeIntegralInRange<int>(0, 2);
  const std::string method = kMethods[in.ConsumeIntegralInRange<int>(0, 3)];
  // The content type is either a known one or fuzzed text.
  const std::string contentType = in.ConsumeBool()
                                      ? std::string(kTypes[in.ConsumeIntegralInRange<int>(0, 3)])
                                      : in.ConsumeRandomLengthString(256);
  const std::string query = in.ConsumeRandomLengthString(256);
  const std::string body = in.ConsumeRemainingBytesAsString();

  if (mode == 0) {
    Form form;
    http::parseUrlEncoded(body, form);
    return 0;
  }
  if (mode == 1) {
    Form form;
    (void)http::parseMultipart(body, query, form);
    return 0;
  }
  http::Request req;
  req.method = method;
  // A query that the target parser refuses is left out, so the body is still tried.
  if (!req.setTarget("/buy?" + query)) {
    req.setTarget("/buy");
  }
  req.headers.add("Content-Type", contentType);
  // Declared in this scope because the request keeps only a pointer to it.
  http::StringBody source(body);
  req.body = &source;
  (void)req.formValue("plan");
  (void)req.formValue("email");
  (void)req.formValue("");
  return 0;
}
