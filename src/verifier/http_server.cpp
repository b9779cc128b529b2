// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
#include "verifier/http_server.h"

// Boost 1.74's asio uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <csignal>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_set>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr size_t MAX_HEADER = 8192;

std::mutex log_mutex;

void log_line(const std::string& client, const std::string& method, const std::string& path,
              const api_response& res)
{
    // One write a line: standard error is unbuffered, and lines of
    // concurrent requests must not interleave.
    std::string line = client + " " + method + " " + path + " " + std::to_string(res.status);
    if (!res.note.empty()) {
        line += " " + res.note;
    }
    line += "\n";
    const std::lock_guard<std::mutex> lock(log_mutex);
    std::cerr.write(line.data(), static_cast<std::streamsize>(line.size()));
}

// Only the characters a path of ours may hold go into the log: the rest of
// a target is the client's and could be anything.
std::string loggable(beast::string_view target)
{
    std::string out;
    for (const char c : target.substr(0, 128)) {
        out += (std::isalnum(static_cast<unsigned char>(c)) != 0 || std::string_view("/._:-").find(c) != std::string_view::npos)
                   ? c
                   : '?';
    }
    return out;
}

class server;

class connection : public std::enable_shared_from_this<connection> {
public:
    connection(tcp::socket socket, server& owner);
    ~connection();
    void read();
    // Closes an idle connection at once; a busy one after its answer.
    void stop();

private:
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_{MAX_HEADER + 1024};
    std::optional<http::request_parser<http::string_body>> parser_;
    http::response<http::string_body> response_;
    server& owner_;
    std::string client_;
    bool busy_ = false;

    void on_read(beast::error_code ec);
    void answer(const api_response& out, bool keep_alive, bool metrics_text);
    void close();
};

class server {
public:
    server(const http_settings& s, const http_handler& h)
        : settings(s), handler(h), acceptor(io), signals(io, SIGTERM, SIGINT), workers(s.workers)
    {
    }

    const http_settings& settings;
    const http_handler& handler;
    asio::io_context io;  // run by one thread: the connection set needs no lock
    tcp::acceptor acceptor;
    asio::signal_set signals;
    asio::thread_pool workers;
    std::unordered_set<connection*> connections;
    bool stopping = false;

    bool listen()
    {
        beast::error_code ec;
        const auto address = asio::ip::make_address(settings.host, ec);
        if (ec) {
            std::cerr << "keyresp-verifier: " << settings.host << " is not an IP address\n";
            return false;
        }
        const tcp::endpoint at(address, settings.port);
        acceptor.open(at.protocol(), ec);
        if (!ec) {
            acceptor.set_option(asio::socket_base::reuse_address(true), ec);
        }
        if (!ec) {
            acceptor.bind(at, ec);
        }
        if (!ec) {
            acceptor.listen(asio::socket_base::max_listen_connections, ec);
        }
        if (ec) {
            std::cerr << "keyresp-verifier: cannot listen on " << settings.host << ":" << settings.port << ": "
                      << ec.message() << "\n";
            return false;
        }
        return true;
    }

    void accept()
    {
        acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
            if (stopping) {
                return;
            }
            if (ec) {
                // Out of descriptors, most likely: try again in a moment
                // instead of spinning.
                auto timer = std::make_shared<asio::steady_timer>(io, std::chrono::milliseconds(100));
                timer->async_wait([this, timer](beast::error_code) { accept(); });
                return;
            }
            if (connections.size() >= settings.max_connections) {
                beast::error_code ignored;
                socket.close(ignored);
            } else {
                std::make_shared<connection>(std::move(socket), *this)->read();
            }
            accept();
        });
    }

    void stop()
    {
        stopping = true;
        beast::error_code ignored;
        acceptor.close(ignored);
        const auto all = connections;
        for (connection* c : all) {
            c->stop();
        }
    }
};

connection::connection(tcp::socket socket, server& owner) : stream_(std::move(socket)), owner_(owner)
{
    beast::error_code ec;
    const auto peer = stream_.socket().remote_endpoint(ec);
    client_ = ec ? "?" : peer.address().to_string();
    stream_.socket().set_option(tcp::no_delay(true), ec);
    owner_.connections.insert(this);
}

connection::~connection()
{
    owner_.connections.erase(this);
}

void connection::read()
{
    if (owner_.stopping) {
        close();
        return;
    }
    parser_.emplace();
    parser_->header_limit(MAX_HEADER);
    parser_->body_limit(owner_.settings.max_body);
    // One deadline for the whole request, and for the wait before it: a
    // client that trickles its headers is cut like one that sends nothing.
    stream_.expires_after(owner_.settings.request_timeout);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, size_t) { self->on_read(ec); });
}

void connection::stop()
{
    if (!busy_) {
        close();
    }
}

void connection::on_read(beast::error_code ec)
{
    if (!stream_.socket().is_open()) {
        // Stopped between the request's last byte and this handler: the
        // client was already cut off and could not get a verdict, so the
        // request is dropped unjudged.
        return;
    }
    if (ec == http::error::body_limit) {
        answer(api_error(413, "body_too_large",
                       "the body is larger than " + std::to_string(owner_.settings.max_body) + " bytes"),
               false, false);
        return;
    }
    if (ec == http::error::header_limit) {
        answer(api_error(431, "headers_too_large", "the headers are larger than 8192 bytes"), false, false);
        return;
    }
    if (ec && ec.category() == http::make_error_code(http::error::bad_target).category() && ec != http::error::end_of_stream &&
        ec != http::error::partial_message) {
        answer(api_error(400, "bad_request", "the request is not HTTP/1.1 as this service reads it"), false, false);
        return;
    }
    if (ec) {
        close();  // gone, timed out or stopped: nobody to answer
        return;
    }
    auto& req = parser_->get();
    const beast::string_view target = req.target();
    api_request r{std::string(req.method_string()), std::string(target.substr(0, target.find('?'))),
                  std::string(req[http::field::authorization]), std::move(req.body())};
    const bool keep_alive = req.keep_alive();
    const bool metrics_text = r.path == "/metrics";
    busy_ = true;
    // The work guard keeps the I/O thread running until the answer is back.
    // The connection's last reference moves back with the answer, so that it
    // always ends on the I/O thread, which alone touches the connection set.
    asio::post(owner_.workers, [self = shared_from_this(), r = std::move(r), keep_alive, metrics_text,
                                guard = asio::make_work_guard(owner_.io)]() mutable {
        api_response out = self->owner_.handler(r);
        log_line(self->client_, r.method.substr(0, 16), loggable(r.path), out);
        auto executor = self->stream_.get_executor();
        asio::post(executor, [self = std::move(self), out = std::move(out), keep_alive, metrics_text] {
            self->answer(out, keep_alive, metrics_text);
        });
    });
}

void connection::answer(const api_response& out, bool keep_alive, bool metrics_text)
{
    busy_ = true;
    response_ = {};
    response_.version(11);
    response_.result(static_cast<unsigned>(out.status));
    response_.set(http::field::content_type, metrics_text && out.status == 200 ? "text/plain; version=0.0.4"
                                                                                 : "application/json");
    response_.body() = out.body;
    response_.keep_alive(keep_alive && !owner_.stopping);
    response_.prepare_payload();
    stream_.expires_after(owner_.settings.request_timeout);
    http::async_write(stream_, response_, [self = shared_from_this()](beast::error_code ec, size_t) {
        self->busy_ = false;
        if (ec || !self->response_.keep_alive()) {
            self->close();
        } else {
            self->read();
        }
    });
}

void connection::close()
{
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.close();
}

}  // namespace

bool serve_http(const http_settings& settings, const http_handler& handler)
{
    server s(settings, handler);
    if (!s.listen()) {
        return false;
    }
    s.signals.async_wait([&s](beast::error_code ec, int) {
        if (!ec) {
            s.stop();
        }
    });
    std::cerr << "keyresp-verifier: listening on " << settings.host << ":" << settings.port << "\n";
    s.accept();
    s.io.run();
    s.workers.join();
    return true;
}
