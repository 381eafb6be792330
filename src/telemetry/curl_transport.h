// The HTTPS client of the uploader, over libcurl: one easy handle per pipe so
// that its connection is reused (one per host, idle at most 60 s); no
// redirects; every status is an answer; proxies come from the environment
// (ALL_PROXY, NO_PROXY, read by libcurl itself); 15 s per request, 10 s to
// connect; server certificates checked against the system's CA store.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "telemetry/uploader.h"

namespace brenvik::telemetry {

class CurlTransport final : public HttpTransport {
 public:
  // `extra_ca_pem`: a further trusted CA, for tests against a local server
  // only; hosts never set it.
  explicit CurlTransport(std::optional<std::string> extra_ca_pem = std::nullopt);
  ~CurlTransport() override;
  CurlTransport(const CurlTransport&) = delete;
  CurlTransport& operator=(const CurlTransport&) = delete;

  Result<HttpResponse, std::string> post(const std::string& url, const HttpHeaders& headers,
                                         std::string_view body) override;

 private:
  void* handle_ = nullptr;  // CURL*
  std::optional<std::string> extra_ca_pem_;
};

}  // namespace brenvik::telemetry
