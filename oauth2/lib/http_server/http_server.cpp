/*
 * Serves short HTTP exchanges on a set of listeners, all driven by the one thread that calls run.
 * Binding creates a service per endpoint; run arms an accept on each, and every accepted socket
 * becomes a connection that reads one request, asks the callback for an answer, writes it and
 * ends. The callback's result decides whether the listeners stay open. Shared pointers held by
 * pending handlers keep services and connections alive, and the loop ends when no handler is
 * pending. So bind must come before run, and after a stop run returns once the open connections
 * are done.
 */
#include "http_server/http_server.h"

#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <functional>
#include <mutex>

#include "oauth2/logger.h"

namespace oauth2 {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

std::string describe(const boost::system::error_code& ec) {
  return std::string(ec.category().name()) + ":" + std::to_string(ec.value()) + ", " + ec.message();
}

// Turns an error code into an exception, so that the steps of bind share one way out, where the
// listeners made so far are closed.
void check(const boost::system::error_code& ec, const char* what) {
  if (ec) throw boost::system::system_error(ec, what);
}

}  // namespace

// One listener with what its connections need. The server's list, a pending accept and each
// connection share ownership, so it outlasts its removal from the list while a connection still
// uses it.
struct http_service {
  http_service(asio::io_context& ioc, http_server::callback_t cb, void* ctx, std::function<void()> stopFn)
      : callback(cb), context(ctx), stop(std::move(stopFn)), acceptor(ioc), peer(ioc) {}
  http_server::callback_t callback;
  void* context;
  std::function<void()> stop;
  tcp::acceptor acceptor;
  // Receives the next accepted connection; accept_loop moves it out and puts a fresh socket in.
  tcp::socket peer;
};

// One request and one answer. Nothing stores the object: the self pointer captured by each pending
// handler keeps it alive, and it is destroyed when the last of them has gone. It must therefore be
// created through make_shared.
class http_connection : public std::enable_shared_from_this<http_connection> {
 public:
  // The 8192 bytes cap the read buffer. The 15 seconds run from construction and cover reading,
  // the callback and writing together, as the timer is not set anew.
  http_connection(tcp::socket socket, std::shared_ptr<http_service> service)
      : socket_(std::move(socket)),
        service_(std::move(service)),
        buffer_(8192),
        deadline_(socket_.get_executor(), std::chrono::seconds(15)) {}

  void start() {
    read_request();
    check_deadline();
  }

 private:
  void read_request() {
    auto self = shared_from_this();
    // On failure no answer is sent; the deadline's handler still holds the connection until the
    // timer fires.
    http::async_read(socket_, buffer_, request_, [self](beast::error_code ec, std::size_t) {
      if (ec) {
        OAUTH2_LOG(logger::ERROR, "http_connection::read_request") << "Async read failed with error: " << describe(ec);
        return;
      }
      self->handleRequest();
    });
  }

  void handleRequest() {
    response_.version(request_.version());
    response_.keep_alive(false);
    switch (request_.method()) {
      case http::verb::get:
        buildResponse("GET");
        break;
      case http::verb::post:
        buildResponse("POST");
        break;
      default:
        response_.result(http::status::bad_request);
        response_.set(http::field::content_type, "text/plain");
        response_.body() = "Invalid request-method '" + std::string(request_.method_string()) + "'";
        break;
    }
    sendResponse();
  }

  void buildResponse(const char* method) {
    http_server::reqest req;
    req.method = method;
    std::string target(request_.target());
    // Drops the leading slash: "/cb?code=a" reaches the callback as "cb?code=a". An empty target
    // is passed as it is, because substr(1) would throw on it.
    req.target = target.empty() ? target : target.substr(1);
    http_server::response resp;
    // Without a callback the default response goes out and the server stops, just as when the
    // callback returns false.
    bool keep = service_->callback && service_->callback(service_->context, req, resp);
    if (!keep) service_->stop();  // every listener closes; this answer still goes out
    if (!resp.body.empty()) response_.body() = resp.body;
    // An empty content type leaves the header out, which a redirect without a body relies on.
    if (!resp.contentType.empty()) response_.set(http::field::content_type, resp.contentType);
    response_.result(static_cast<unsigned>(resp.status));
    if (!resp.location.empty()) response_.set(http::field::location, resp.location);
    response_.set(http::field::server, "Beast");
  }

  void sendResponse() {
    // Derives the length header from the body, so the body has to be final by now.
    response_.prepare_payload();
    auto self = shared_from_this();
    // The capture keeps response_ in place until the write has finished, as async_write refers to
    // the message and does not copy it.
    http::async_write(socket_, response_, [self](beast::error_code, std::size_t) {
      beast::error_code ignored;
      self->socket_.shutdown(tcp::socket::shutdown_send, ignored);
      // A pending timer counts as work for the loop; without the cancel, run would go on until the
      // 15 seconds were over.
      self->deadline_.cancel();
    });
  }

  void check_deadline() {
    auto self = shared_from_this();
    // The code is clear only when the time ran out; closing the socket then makes a pending read
    // or write complete with an error. A cancelled timer arrives here with an error code and
    // leaves the socket alone.
    deadline_.async_wait([self](beast::error_code ec) {
      if (!ec) {
        beast::error_code ignored;
        self->socket_.close(ignored);
        return;
      }
      OAUTH2_LOG(logger::ERROR, "http_connection::check_deadline") << "Async wait failed with error: " << describe(ec);
    });
  }

  tcp::socket socket_;
  std::shared_ptr<http_service> service_;
  beast::flat_buffer buffer_;
  http::request<http::string_body> request_;
  http::response<http::string_body> response_;
  asio::steady_timer deadline_;
};

class http_server_impl {
 public:
  http_server_impl() : ioc_(1) {}
  ~http_server_impl() {
    for (auto& l : listeners_) {
      beast::error_code ignored;
      l->acceptor.close(ignored);
    }
    listeners_.clear();
  }

  // New listeners collect in a local list and join listeners_ only after the last endpoint has
  // succeeded. If the second of two endpoints fails, the first is closed again and the list is as
  // it was before the loop.
  bool bind(const std::vector<http_server::endpoint>& endpoints, http_server::callback_t cb, void* ctx) {
    std::vector<std::shared_ptr<http_service>> made;
    // Listeners closed by an earlier run are of no further use.
    std::erase_if(listeners_, [](auto& l) { return !l->acceptor.is_open(); });
    for (auto& ep : endpoints) {
      try {
        // Takes numeric addresses only; a host name throws and ends in the catch below.
        auto address = asio::ip::make_address(ep.address);
        auto svc = std::make_shared<http_service>(ioc_, cb, ctx, [this] { stop(); });
        tcp::endpoint where(address, ep.port);
        beast::error_code ec;
        svc->acceptor.open(where.protocol(), ec);
        check(ec, "open");
        // A port another listener holds can never be taken here, with or
        // without address reuse; reuse only lets the listener take its port
        // again while the last flow's connections sit in TIME_WAIT, so a
        // redirect registered with an exact port keeps working. The IPv6
        // listener stays on IPv6 so each address is bound on its own.
        svc->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
        check(ec, "set_option");
        if (address.is_v6()) svc->acceptor.set_option(asio::ip::v6_only(true), ec);
        svc->acceptor.bind(where, ec);
        check(ec, "bind");
        svc->acceptor.listen(asio::socket_base::max_listen_connections, ec);
        check(ec, "listen");
        made.push_back(std::move(svc));
      } catch (const boost::system::system_error& e) {
        OAUTH2_LOG(logger::ERROR, "http_server_impl::bind") << "Binding to \"" << ep.address << ":" << ep.port << "\""
                                                            << " failed with boost exception: " << e.what();
        close(made);
        return false;
      } catch (const std::exception& e) {
        OAUTH2_LOG(logger::ERROR, "http_server_impl::bind")
            << "Binding to \"" << ep.address << ":" << ep.port << "\"" << " failed with exception: " << e.what();
        close(made);
        return false;
      }
    }
    listeners_.insert(listeners_.end(), made.begin(), made.end());
    return true;
  }

  // A failure inside the loop (a handler's or the callback's exception) ends
  // the run as failed, with its listeners closed; nothing passes to the caller.
  bool run() {
    if (listeners_.empty()) return false;
    try {
      // A loop that ran out of work stays stopped, and a second run would return at once without
      // this. Work posted before, such as an early stop, remains queued.
      ioc_.restart();
      for (auto& l : listeners_) accept_loop(l);
      // Blocks until no accept, read, write or timer is pending.
      ioc_.run();
      return true;
    } catch (const std::exception& e) {
      OAUTH2_LOG(logger::ERROR, "http_server_impl::run") << "HTTP server I/O loop failed with exception: " << e.what();
    } catch (...) {
      OAUTH2_LOG(logger::ERROR, "http_server_impl::run") << "HTTP server I/O loop failed with unknown exception";
    }
    for (auto& l : listeners_) {
      beast::error_code ignored;
      l->acceptor.close(ignored);
    }
    return false;
  }

  // From the serving thread the acceptors close at once; from any other thread
  // the closing is handed to the serving thread, so no socket is touched by two
  // threads. A stop that comes before run takes effect when run starts.
  void stop() {
    if (ioc_.get_executor().running_in_this_thread()) {
      closeAll();
    } else {
      asio::post(ioc_, [this] { closeAll(); });
    }
  }

 private:
  void closeAll() {
    for (auto& l : listeners_) {
      // Skipping closed acceptors lets stop be called again without harm.
      if (!l->acceptor.is_open()) continue;
      beast::error_code ec;
      l->acceptor.close(ec);
      // closeAll runs inside the loop, so this exception ends in the catch of run.
      check(ec, "close");
    }
  }

  static void close(std::vector<std::shared_ptr<http_service>>& made) {
    for (auto& s : made) {
      beast::error_code ignored;
      s->acceptor.close(ignored);
    }
    made.clear();
  }

  void accept_loop(const std::shared_ptr<http_service>& svc) {
    // One accept is pending per listener. Closing the acceptor completes it with an error, which
    // ends the chain and drops the handler's hold on the service.
    svc->acceptor.async_accept(svc->peer, [this, svc](beast::error_code ec) {
      if (ec) {
        OAUTH2_LOG(logger::ERROR, "http_service::accept_loop") << "Async accept failed with error: " << describe(ec);
        return;
      }
      std::make_shared<http_connection>(std::move(svc->peer), svc)->start();
      svc->peer = tcp::socket(ioc_);
      // The listener may have been closed between the accept and this handler; arming again
      // depends on it still being open.
      if (svc->acceptor.is_open()) accept_loop(svc);
    });
  }

  asio::io_context ioc_;
  std::vector<std::shared_ptr<http_service>> listeners_;
};

http_server::http_server() : impl_(std::make_unique<http_server_impl>()) {}
// Defined here because the unique_ptr needs the complete http_server_impl to delete it, and the
// header only declares that class.
http_server::~http_server() = default;

bool http_server::bind(const std::vector<endpoint>& endpoints, callback_t callback, void* context) {
  return impl_->bind(endpoints, callback, context);
}

bool http_server::run() { return impl_->run(); }

void http_server::stop() { impl_->stop(); }

}  // namespace oauth2
