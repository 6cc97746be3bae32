#include "host/testhost.hpp"

#include <httplib.h>

#include <fstream>
#include <iterator>
#include <sstream>

#include "host/scripted_methods.hpp"
#include "platform/call_envelope.hpp"
#include "webassets/webassets.hpp"

namespace veltrin::testhost {

namespace {

constexpr char kCallPath[] = "/__veltrin/call";
constexpr char kHost[] = "127.0.0.1";
// Enough threads that every call a test page keeps in flight has its own.
constexpr std::size_t kWorkerThreads = 32;

Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail("cannot open " + path);
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return Fail("cannot read " + path);
  return text;
}

std::string ServedType(std::string_view type) {
  std::string out(type);
  if (type.starts_with("text/") || type == "application/json" || type == "image/svg+xml") out += "; charset=utf-8";
  return out;
}

}  // namespace

Status BindMethods(platform::Bindings& bindings, const Options& options) {
  if (!options.script.empty()) {
    auto text = ReadFile(options.script);
    if (!text) return Fail(text.error());
    if (auto bound = BindScripted(bindings, *text); !bound) {
      return Fail(errors::Wrap(bound.error(), options.script));
    }
  }
  return {};
}

struct Server::Impl {
  const platform::Bindings& bindings;
  Context calls;
  httplib::Server http;
  bool listening = false;

  Impl(const platform::Bindings& b, Context c) : bindings(b), calls(std::move(c)) {
    http.new_task_queue = [] { return new httplib::ThreadPool(kWorkerThreads); };
    http.set_payload_max_length(platform::kMaxCallRequestBytes);

    http.Post(kCallPath, [this](const httplib::Request& req, httplib::Response& res) {
      res.set_header("Cache-Control", "no-store");
      res.set_content(platform::DispatchCall(bindings, calls, req.body), "application/json; charset=utf-8");
    });
    http.Get(R"(/.*)", [](const httplib::Request& req, httplib::Response& res) {
      res.set_header("Cache-Control", "no-store");
      const webassets::Asset* asset = webassets::Find(req.path);
      if (!asset) {
        res.status = 404;
        res.set_content("not found: " + req.path, "text/plain; charset=utf-8");
        return;
      }
      res.set_content(asset->data.data(), asset->data.size(), ServedType(asset->contentType).c_str());
    });
  }
};

Server::Server(const platform::Bindings& bindings, Context calls)
    : impl_(std::make_unique<Impl>(bindings, std::move(calls))) {}
Server::~Server() { Stop(); }

Result<int> Server::Listen(int port) {
  int bound = port == 0 ? impl_->http.bind_to_any_port(kHost) : impl_->http.bind_to_port(kHost, port) ? port : -1;
  if (bound <= 0) return Fail("cannot listen on " + std::string(kHost) + ":" + std::to_string(port));
  impl_->listening = true;
  return bound;
}

void Server::Run() {
  if (impl_->listening) impl_->http.listen_after_bind();
}

void Server::Stop() { impl_->http.stop(); }

}  // namespace veltrin::testhost
