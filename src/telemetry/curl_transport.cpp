/*
 * Sends one HTTPS POST at a time over a libcurl easy handle that lives as long as the object. Each
 * post() resets the options, sets them again, runs the transfer and lets two callbacks fill the
 * response: one gathers the body, the other keeps the Retry-After value. A failed transfer comes
 * back as an error text, a completed one as a response whatever its status. The handle is shared
 * between calls, so two posts must not overlap.
 */
#include "telemetry/curl_transport.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <mutex>

namespace brenvik::telemetry {
namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// libcurl may deliver one body in several pieces, so each is appended. Returning any other count
// than the one received would abort the transfer.
size_t on_body(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// Called with one complete header line at a time, line ending included. The name matches in any
// case and the blanks around the value are cut, so "Retry-After: 120" yields "120". A repeated
// header replaces the earlier value.
size_t on_header(char* data, size_t size, size_t n, void* user) {
  std::string_view line(data, size * n);
  constexpr std::string_view kName = "retry-after:";
  if (line.size() >= kName.size()) {
    bool match = true;
    for (size_t i = 0; i < kName.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(line[i])) != kName[i]) match = false;
    }
    if (match) {
      std::string_view v = line.substr(kName.size());
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' '))
        v.remove_suffix(1);
      *static_cast<std::optional<std::string>*>(user) = std::string(v);
    }
  }
  return size * n;
}

}  // namespace

CurlTransport::CurlTransport(std::optional<std::string> extra_ca_pem)
    : extra_ca_pem_(std::move(extra_ca_pem)) {
  global_init();
  handle_ = curl_easy_init();
}

CurlTransport::~CurlTransport() {
  if (handle_) curl_easy_cleanup(static_cast<CURL*>(handle_));
}

Result<HttpResponse, std::string> CurlTransport::post(const std::string& url,
                                                      const HttpHeaders& headers,
                                                      std::string_view body) {
  CURL* h = static_cast<CURL*>(handle_);
  if (!h) return Err(std::string("the HTTP client could not be created"));
  // Forgets the previous call's options but keeps the live connection, which the next transfer can
  // then reuse.
  curl_easy_reset(h);
  HttpResponse response;
  curl_slist* list = nullptr;
  for (const auto& [name, value] : headers)
    list = curl_slist_append(list, (name + ": " + value).c_str());
  // No "Expect: 100-continue" round trip before the body.
  list = curl_slist_append(list, "Expect:");
  char error[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  // libcurl does not copy the body, so it must stay valid until the transfer ends. The explicit
  // size lets it hold zero bytes.
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 0L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 15000L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, 10000L);
  curl_easy_setopt(h, CURLOPT_MAXCONNECTS, 1L);
  curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, 60L);
  // Keeps libcurl from using signals for its timeouts, which would be unsafe in a process with
  // several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &response.body);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &response.retry_after);
  curl_blob blob{};
  if (extra_ca_pem_) {
    blob.data = extra_ca_pem_->data();
    blob.len = extra_ca_pem_->size();
    // libcurl reads the PEM text in place; the member string outlives the transfer.
    blob.flags = CURL_BLOB_NOCOPY;
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
  }
  const CURLcode rc = curl_easy_perform(h);
  curl_slist_free_all(list);
  // The handle keeps the connection; the options pointing at this call's
  // data are cleared before they dangle.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  if (rc != CURLE_OK) {
    std::string text = error[0] ? std::string(error) : std::string(curl_easy_strerror(rc));
    return Err(std::move(text));
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  response.status = uint16_t(std::clamp(status, 0L, 65535L));
  return response;
}

}  // namespace brenvik::telemetry
