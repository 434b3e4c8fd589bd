// The loopback HTTP server that receives the browser's redirect.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace oauth2 {

class http_server_impl;

class http_server {
 public:
  struct reqest {
    std::string method;
    std::string target;  // the request-target without its first character
  };
  struct response {
    std::int32_t status = 200;
    std::string body;
    std::string contentType = "text/html";
    std::string location;
  };
  struct endpoint {
    std::string address;
    std::uint16_t port = 0;
  };
  // true: keep listening; false: the server stops listening after this answer.
  using callback_t = bool (*)(void* context, const reqest& request, response& resp);

  http_server();
  ~http_server();
  http_server(const http_server&) = delete;
  http_server& operator=(const http_server&) = delete;

  // Binds every endpoint or none; listening starts at once.
  bool bind(const std::vector<endpoint>& endpoints, callback_t callback, void* context);
  // Serves on the calling thread until there is no more work; false without listeners.
  bool run();
  // Closes every listener; may be called from any thread.
  void stop();

 private:
  std::unique_ptr<http_server_impl> impl_;
};

}  // namespace oauth2
