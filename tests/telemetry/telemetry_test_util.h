// Shared pieces of the telemetry tests: an in-memory protocol-state storage,
// a scripted random source, and a loopback HTTPS collector (a Python process
// with a CA and server certificate made by OpenSSL at test time).
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "store/state_storage_provider.h"
#include "telemetry/random_source.h"

extern char** environ;

namespace brenvik::telemetry::testing {

class MemoryStorage final : public store::StateStorageProvider {
 public:
  Result<void, store::StateStorageError> store(std::string_view c, std::string_view k,
                                               ByteView v) override {
    std::lock_guard l(mu);
    if (fail_stores)
      return Err(store::StateStorageError{store::StateStorageError::Kind::Store, "disk full"});
    data[{std::string(c), std::string(k)}] = Bytes(v.begin(), v.end());
    return {};
  }
  Result<std::optional<Bytes>, store::StateStorageError> load(std::string_view c,
                                                              std::string_view k) override {
    std::lock_guard l(mu);
    auto it = data.find({std::string(c), std::string(k)});
    if (it == data.end()) return std::optional<Bytes>();
    return std::optional<Bytes>(it->second);
  }
  Result<void, store::StateStorageError> delete_(std::string_view c, std::string_view k) override {
    std::lock_guard l(mu);
    data.erase({std::string(c), std::string(k)});
    return {};
  }
  Result<std::vector<std::string>, store::StateStorageError> list_keys(
      std::string_view c) override {
    std::lock_guard l(mu);
    std::vector<std::string> out;
    for (const auto& [ck, v] : data)
      if (ck.first == c) out.push_back(ck.second);
    return out;
  }
  std::vector<std::string> keys(std::string_view c) { return list_keys(c).value(); }

  std::mutex mu;
  std::map<std::pair<std::string, std::string>, Bytes> data;
  bool fail_stores = false;
};

// Counts up from a seed; fails while `failing` is set.
class ScriptedRandom final : public RandomSource {
 public:
  Result<void, std::string> fill(std::span<uint8_t> out) override {
    if (failing) return Err(std::string("entropy pool unavailable"));
    for (uint8_t& b : out) b = uint8_t(next++ * 37 + 11);
    return {};
  }
  std::atomic<bool> failing{false};
  std::atomic<uint64_t> next{1};
};

inline std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  return out;
}

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// A CA and a server certificate for 127.0.0.1 and localhost, made once per
// process in a temporary directory; `other` is a second CA with its own
// server certificate, which the client does not trust.
struct TestPki {
  std::filesystem::path dir;
  std::string ca_pem;
  static const TestPki& get() {
    static TestPki pki = make();
    return pki;
  }
  std::string cert(bool other = false) const {
    return (dir / (other ? "other.crt" : "server.crt")).string();
  }
  std::string key(bool other = false) const {
    return (dir / (other ? "other.key" : "server.key")).string();
  }

 private:
  static TestPki make() {
    TestPki p;
    char tmpl[] = "/tmp/brenvik-telemetry-pki-XXXXXX";
    p.dir = mkdtemp(tmpl);
    const std::string d = p.dir.string();
    for (std::string name : {"ca", "otherca"}) {
      run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=" + name + " -keyout " + d +
          "/" + name + ".key -out " + d + "/" + name + ".crt 2>/dev/null");
    }
    std::ofstream(d + "/san.ext") << "subjectAltName=IP:127.0.0.1,DNS:localhost\n";
    for (auto [leaf, ca] :
         {std::pair<std::string, std::string>{"server", "ca"}, {"other", "otherca"}}) {
      run("openssl req -newkey rsa:2048 -nodes -subj /CN=localhost -keyout " + d + "/" + leaf +
          ".key -out " + d + "/" + leaf + ".csr 2>/dev/null");
      run("openssl x509 -req -in " + d + "/" + leaf + ".csr -CA " + d + "/" + ca + ".crt -CAkey " +
          d + "/" + ca + ".key -CAcreateserial -days 2 -extfile " + d + "/san.ext -out " + d + "/" +
          leaf + ".crt 2>/dev/null");
    }
    p.ca_pem = read_file(p.dir / "ca.crt");
    return p;
  }
};

// One Python process: a collector or a CONNECT proxy. Killed (by its own
// pid) when the object goes away.
class TestServer {
 public:
  // The interpreter ctest names (a resolved path, not a version manager's
  // shim, which costs a second per launch); plain "python3" when run by hand.
  static const char* python() {
    const char* p = std::getenv("BRENVIK_PYTHON");
    return p != nullptr && *p != '\0' ? p : "python3";
  }
  static std::string script() {
    return (std::filesystem::path(__FILE__).parent_path() / "collector_server.py").string();
  }
  // `responses`: JSON list of {"status","body","headers"}.
  static std::unique_ptr<TestServer> collector(const std::string& responses,
                                               bool other_ca = false) {
    const TestPki& pki = TestPki::get();
    return start({python(), script(), pki.cert(other_ca), pki.key(other_ca)}, responses);
  }
  static std::unique_ptr<TestServer> proxy() { return start({python(), script(), "--proxy"}, ""); }

  ~TestServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    std::filesystem::remove_all(dir_);
  }
  int port() const { return port_; }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/v1/events"; }
  // One JSON value per logged request.
  std::vector<nlohmann::json> requests() const {
    std::vector<nlohmann::json> out;
    std::istringstream in(read_file(dir_ / "log"));
    std::string line;
    while (std::getline(in, line))
      if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    return out;
  }

 private:
  static std::unique_ptr<TestServer> start(std::vector<std::string> args,
                                           const std::string& responses) {
    auto s = std::unique_ptr<TestServer>(new TestServer());
    char tmpl[] = "/tmp/brenvik-telemetry-srv-XXXXXX";
    s->dir_ = mkdtemp(tmpl);
    args.push_back((s->dir_ / "port").string());
    args.push_back((s->dir_ / "log").string());
    if (!responses.empty()) args.push_back(responses);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawnp(&s->pid_, argv[0], nullptr, nullptr, argv.data(), environ);
    // Up to 60 s: a loaded machine can take seconds to start Python, and the
    // loop ends as soon as the port is written.
    for (int i = 0; i < 2400 && !std::filesystem::exists(s->dir_ / "port"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    s->port_ = std::atoi(read_file(s->dir_ / "port").c_str());
    return s;
  }
  TestServer() = default;
  pid_t pid_ = -1;
  int port_ = 0;
  std::filesystem::path dir_;
};

}  // namespace brenvik::telemetry::testing
