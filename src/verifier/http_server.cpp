// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
#include "verifier/http_server.h"

// Boost 1.74's asio uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <pthread.h>
#include <sys/signalfd.h>
#include <systemd/sd-daemon.h>
#include <atomic>
#include <cstdio>
#include <random>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "verifier/log.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr size_t MAX_HEADER = 8192;

// An address as the verifier names it: an IPv4 peer of a socket that
// listens on IPv6 ([::]) arrives as ::ffff:a.b.c.d and is a.b.c.d, so
// that it matches a trusted IPv4 proxy and shares an IPv4 caller's bound.
std::string address_text(const asio::ip::address& address)
{
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string();
    }
    return address.to_string();
}

// SIGTERM and SIGINT stop it; SIGHUP reloads.
sigset_t stop_signals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    return set;
}

// Probes and scrapes come every few seconds from every balancer and
// Prometheus: logged when they fail, or when asked (--log-probes).
bool quiet(const std::string& path, int status, bool log_probes)
{
    return !log_probes && status == 200 && (path == "/healthz" || path == "/readyz" || path == "/metrics");
}

// A request's id as a proxy in front passed it on: the characters of the
// ids proxies make (nginx's $request_id, UUIDs, base64), or none.
bool usable_request_id(beast::string_view id)
{
    return !id.empty() && id.size() <= 128 && std::all_of(id.begin(), id.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || std::string_view("._:@/+=-").find(c) != std::string_view::npos;
    });
}

// The verifier's own request ids: a start's random half and a count, so
// that ids of verifiers and restarts do not meet.
std::string next_request_id()
{
    static const uint32_t start = std::random_device{}();
    static std::atomic<uint32_t> count{0};
    char id[17];
    std::snprintf(id, sizeof id, "%08x%08x", start, count.fetch_add(1));
    return id;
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

std::string lower_trimmed(beast::string_view text)
{
    std::string out;
    for (const char c : text) {
        out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    const size_t from = out.find_first_not_of(" \t");
    const size_t to = out.find_last_not_of(" \t");
    return from == std::string::npos ? "" : out.substr(from, to - from + 1);
}

// A request head this service will not read a body after: nullopt if it
// may go on. Framing faults close the connection, as the bytes that follow
// cannot be told apart from a next request.
std::optional<api_response> refuse_head(const http::request<http::string_body>& req)
{
    std::vector<std::string> codings;
    const auto [first, last] = req.equal_range(http::field::transfer_encoding);
    for (auto field = first; field != last; ++field) {
        const beast::string_view value = field->value();
        for (size_t at = 0; at <= value.size();) {
            const size_t comma = std::min(value.find(',', at), value.size());
            // A coding's parameters (";q=...") do not change which it is.
            const beast::string_view item = value.substr(at, comma - at);
            const std::string name = lower_trimmed(item.substr(0, std::min(item.find(';'), item.size())));
            if (!name.empty()) {
                codings.push_back(name);
            }
            at = comma + 1;
        }
    }
    if (!codings.empty() || req.count(http::field::transfer_encoding) != 0) {
        if (req.version() < 11 || codings.empty() || codings.back() != "chunked") {
            return api_error(400, "bad_request", "Transfer-Encoding must end in chunked");
        }
        if (codings.size() > 1) {
            return api_error(501, "not_implemented", "the only transfer coding taken is chunked");
        }
    }
    if (req.version() >= 11 && req.count(http::field::host) != 1) {
        return api_error(400, "bad_request", "an HTTP/1.1 request has one Host header");
    }
    if (req.count(http::field::authorization) > 1) {
        return api_error(400, "bad_request", "a request has at most one Authorization header");
    }
    if (req.count("Idempotency-Key") > 1) {
        return api_error(400, "bad_idempotency_key", "a request has at most one Idempotency-Key header");
    }
    return std::nullopt;
}

// The caller a trusted proxy names: the last address of its one
// X-Forwarded-For header, the one the proxy itself saw (what comes before
// it the caller wrote, and could be anything).
std::optional<std::string> forwarded_for(const http::request<http::string_body>& req)
{
    if (req.count("X-Forwarded-For") != 1) {
        return std::nullopt;
    }
    const std::string all(req["X-Forwarded-For"]);
    std::string last = all.substr(all.rfind(',') + 1);
    const size_t from = last.find_first_not_of(" \t");
    const size_t to = last.find_last_not_of(" \t");
    if (from == std::string::npos) {
        return std::nullopt;
    }
    // An address and nothing else: no zone ("%eth0"), no port, no words.
    const std::string entry = last.substr(from, to - from + 1);
    if (entry.find_first_not_of("0123456789abcdefABCDEF.:") != std::string::npos) {
        return std::nullopt;
    }
    return canonical_address(entry);
}

class server;

class connection : public std::enable_shared_from_this<connection> {
public:
    connection(tcp::socket socket, server& owner, std::string client);
    ~connection();
    void read();
    // Closes an idle connection at once; a busy one after its answer.
    void stop();
    void close();

    std::list<connection*>::iterator waiting_at;  // in its address's list until its request is in
    bool waiting = false;

private:
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_{MAX_HEADER + 1024};
    std::optional<http::request_parser<http::string_body>> parser_;
    http::response<http::string_body> response_;
    server& owner_;
    std::string client_;  // the peer's address
    std::string caller_;  // the request's caller: the peer, or whom a trusted proxy names
    std::string request_id_;  // the trusted proxy's X-Request-Id, or one of the verifier's own
    bool busy_ = false;

    void on_header(beast::error_code ec);
    void on_read(beast::error_code ec);
    void leave_waiting();
    bool refused(beast::error_code ec);
    void dispatch();
    void answer(const api_response& out, bool keep_alive);
    void log(const api_request& r, const api_response& out, std::chrono::steady_clock::time_point started) const;
};

class server {
public:
    server(const http_settings& s, const http_handlers& h)
        : settings(s), handlers(h), load(h.load != nullptr ? *h.load : own_load), acceptor(io), signals(io),
          workers(s.workers)
    {
    }

    const http_settings& settings;
    const http_handlers& handlers;
    service_load own_load;  // counted here when nobody reads it
    service_load& load;
    asio::io_context io;  // run by one thread: the connection sets need no lock
    tcp::acceptor acceptor;
    asio::posix::stream_descriptor signals;  // a signalfd for SIGTERM and SIGINT
    signalfd_siginfo signal_info{};
    asio::thread_pool workers;
    std::unordered_set<connection*> connections;
    // Each address that holds connections: how many, and those of them
    // whose request is not in yet (idle, or its headers or its body on the
    // way), longest waiting first, any of which may be cut without losing
    // work; and the addresses by how many they hold.
    struct holder {
        size_t connections = 0;
        std::list<connection*> waiting;
    };
    std::unordered_map<std::string, holder> holders;
    std::set<std::pair<size_t, std::string>> by_size;
    bool stopping = false;

    bool trusted(const std::string& client) const
    {
        return std::find(settings.trusted_proxies.begin(), settings.trusted_proxies.end(), client) !=
               settings.trusted_proxies.end();
    }

    bool listen()
    {
        beast::error_code ec;
        const auto address = asio::ip::make_address(settings.host, ec);
        if (ec) {
            log_event(log_priority::err, settings.host + " is not an IP address");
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
            log_event(log_priority::err, "cannot listen on " + settings.host + ":" + std::to_string(settings.port) +
                                             ": " + ec.message());
            return false;
        }
        return true;
    }

    // Whether a new connection from `client` may be taken: within its
    // address's share, and within the total once a connection has made
    // room. The one that makes room is the one that has waited longest for
    // its request among the addresses that hold at least as many as
    // `client` then would, its own among them: an address is never cut to
    // let in one that would hold more, so that one address, however many
    // connections it opens and at whatever stage it leaves them, cannot
    // keep another out.
    bool admit(const std::string& client)
    {
        const auto mine = holders.find(client);  // no entry for one refused
        const size_t holds = mine == holders.end() ? 0 : mine->second.connections;
        if (holds >= settings.max_per_client && !trusted(client)) {
            return false;
        }
        if (connections.size() < settings.max_connections) {
            return true;
        }
        for (auto at = by_size.rbegin(); at != by_size.rend() && at->first >= holds; ++at) {
            std::list<connection*>& waiting = holders.at(at->second).waiting;
            if ((at->first > holds || at->second == client) && !waiting.empty()) {
                connection* c = waiting.front();
                waiting.pop_front();
                c->waiting = false;
                c->close();
                return true;
            }
        }
        return false;
    }

    // A connection of `client` more (+1) or fewer (-1).
    void count(const std::string& client, int change)
    {
        holder& h = holders[client];
        by_size.erase({h.connections, client});
        h.connections = change > 0 ? h.connections + 1 : h.connections - 1;
        if (h.connections == 0) {
            holders.erase(client);
        } else {
            by_size.emplace(h.connections, client);
        }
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
            beast::error_code peer_ec;
            const auto peer = socket.remote_endpoint(peer_ec);
            const std::string client = peer_ec ? "?" : address_text(peer.address());
            if (admit(client)) {
                std::make_shared<connection>(std::move(socket), *this, client)->read();
            } else {
                beast::error_code ignored;
                socket.close(ignored);
            }
            accept();
        });
    }

    // Each signal read from the signalfd: SIGHUP reloads and waits for the
    // next; any other stops.
    void wait_for_signal()
    {
        signals.async_read_some(asio::buffer(&signal_info, sizeof signal_info), [this](beast::error_code ec, size_t) {
            if (ec) {
                return;
            }
            if (signal_info.ssi_signo == SIGHUP) {
                sd_notify(0, "RELOADING=1");
                if (handlers.reload) {
                    handlers.reload();
                }
                sd_notify(0, "READY=1");
                wait_for_signal();
                return;
            }
            stop();
        });
    }

    void stop()
    {
        sd_notify(0, "STOPPING=1");
        stopping = true;
        beast::error_code ignored;
        acceptor.close(ignored);
        signals.close(ignored);
        const auto all = connections;
        for (connection* c : all) {
            c->stop();
        }
    }
};

connection::connection(tcp::socket socket, server& owner, std::string client)
    : stream_(std::move(socket)), owner_(owner), client_(std::move(client))
{
    beast::error_code ec;
    stream_.socket().set_option(tcp::no_delay(true), ec);
    owner_.connections.insert(this);
    owner_.count(client_, +1);
    owner_.load.connections++;
}

connection::~connection()
{
    leave_waiting();
    owner_.connections.erase(this);
    owner_.count(client_, -1);
    owner_.load.connections--;
}

void connection::read()
{
    if (owner_.stopping) {
        close();
        return;
    }
    parser_.emplace();
    request_id_.clear();
    parser_->header_limit(MAX_HEADER);
    parser_->body_limit(owner_.settings.max_body);
    // One deadline for the whole request, and for the wait before it: a
    // client that trickles its headers is cut like one that sends nothing.
    stream_.expires_after(owner_.settings.request_timeout);
    std::list<connection*>& list = owner_.holders.at(client_).waiting;
    waiting_at = list.insert(list.end(), this);
    waiting = true;
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = shared_from_this()](beast::error_code ec, size_t) { self->on_header(ec); });
}

void connection::stop()
{
    if (!busy_) {
        close();
    }
}

// Answers a read that failed, if anyone is there to answer; true when the
// request ends here.
bool connection::refused(beast::error_code ec)
{
    if (!stream_.socket().is_open()) {
        // Stopped between the request's last byte and this handler: the
        // client was already cut off and could not get a verdict, so the
        // request is dropped unjudged.
        return true;
    }
    if (ec == http::error::body_limit) {
        answer(api_error(413, "body_too_large",
                         "the body is larger than " + std::to_string(owner_.settings.max_body) + " bytes"),
               false);
        return true;
    }
    if (ec == http::error::header_limit) {
        answer(api_error(431, "headers_too_large", "the headers are larger than 8192 bytes"), false);
        return true;
    }
    if (ec && ec.category() == http::make_error_code(http::error::bad_target).category() &&
        ec != http::error::end_of_stream && ec != http::error::partial_message) {
        answer(api_error(400, "bad_request", "the request is not HTTP/1.1 as this service reads it"), false);
        return true;
    }
    if (ec) {
        close();  // gone, timed out or stopped: nobody to answer
        return true;
    }
    return false;
}

void connection::leave_waiting()
{
    if (waiting) {
        owner_.holders.at(client_).waiting.erase(waiting_at);
        waiting = false;
    }
}

void connection::on_header(beast::error_code ec)
{
    if (refused(ec)) {
        return;
    }
    if (const auto bad = refuse_head(parser_->get())) {
        answer(*bad, false);
        return;
    }
    caller_ = client_;
    if (owner_.trusted(client_)) {
        const auto forwarded = forwarded_for(parser_->get());
        if (!forwarded) {
            answer(api_error(400, "bad_request",
                             "a request through a proxy names its caller in one X-Forwarded-For header"),
                   false);
            return;
        }
        caller_ = *forwarded;
    }
    const auto id = parser_->get().find("X-Request-Id");
    request_id_ = owner_.trusted(client_) && id != parser_->get().end() && parser_->get().count("X-Request-Id") == 1 &&
                          usable_request_id(id->value())
                      ? std::string(id->value())
                      : next_request_id();
    if (parser_->is_done()) {
        dispatch();
        return;
    }
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec2, size_t) { self->on_read(ec2); });
}

void connection::on_read(beast::error_code ec)
{
    if (!refused(ec)) {
        dispatch();
    }
}

void connection::dispatch()
{
    auto& req = parser_->get();
    const beast::string_view target = req.target();
    api_request r{std::string(req.method_string()), std::string(target.substr(0, target.find('?'))),
                  std::string(req[http::field::authorization]), std::move(req.body()), caller_, std::nullopt};
    if (req.count("Idempotency-Key") == 1) {
        r.idempotency_key = std::string(req["Idempotency-Key"]);
    }
    const bool keep_alive = req.keep_alive();
    busy_ = true;
    leave_waiting();
    const auto started = std::chrono::steady_clock::now();
    // What needs no store is answered here, at once, whatever the workers
    // are waiting for.
    if (auto at_once = owner_.handlers.at_once(r)) {
        log(r, *at_once, started);
        answer(*at_once, keep_alive);
        return;
    }
    // The work guard keeps the I/O thread running until the answer is back.
    // The connection's last reference moves back with the answer, so that it
    // always ends on the I/O thread, which alone touches the connection sets.
    // One bound for the whole request: what it waits for a worker is taken
    // from what it may then wait on the store.
    const auto queued = started;
    r.deadline = queued + owner_.settings.queue_timeout;
    owner_.load.waiting++;
    asio::post(owner_.workers, [self = shared_from_this(), r = std::move(r), keep_alive, queued,
                                guard = asio::make_work_guard(owner_.io)]() mutable {
        service_load& load = self->owner_.load;
        load.waiting--;
        load.busy++;
        api_response out =
            std::chrono::steady_clock::now() - queued > self->owner_.settings.queue_timeout
                ? api_error(503, "store_unavailable", "the store did not answer; try again later")
                : self->owner_.handlers.in_worker(r);
        load.busy--;
        self->log(r, out, queued);
        auto executor = self->stream_.get_executor();
        asio::post(executor, [self = std::move(self), out = std::move(out), keep_alive] {
            self->answer(out, keep_alive);
        });
    });
}

void connection::log(const api_request& r, const api_response& out,
                     std::chrono::steady_clock::time_point started) const
{
    if (quiet(r.path, out.status, owner_.settings.log_probes)) {
        return;
    }
    log_request({caller_, r.method.substr(0, 16), loggable(r.path), out.status, out.note, request_id_, out.token,
                 std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count()});
}

void connection::answer(const api_response& out, bool keep_alive)
{
    busy_ = true;
    leave_waiting();
    response_ = {};
    response_.version(11);
    response_.result(static_cast<unsigned>(out.status));
    response_.set(http::field::content_type, "application/json");
    for (const auto& [name, value] : out.headers) {
        response_.set(name, value);
    }
    if (!request_id_.empty()) {
        response_.set("X-Request-Id", request_id_);
    }
    response_.body() = out.body;
    response_.keep_alive(keep_alive && !owner_.stopping);
    response_.prepare_payload();
    stream_.expires_after(owner_.settings.request_timeout);
    // An answer on its way waits only on a client that does not read it
    // (the kernel takes the rest at once): such a connection may be cut
    // for a newcomer as an idle one may, so that an address cannot hold
    // the connections by pipelining requests and reading nothing.
    std::list<connection*>& list = owner_.holders.at(client_).waiting;
    waiting_at = list.insert(list.end(), this);
    waiting = true;
    http::async_write(stream_, response_, [self = shared_from_this()](beast::error_code ec, size_t) {
        self->leave_waiting();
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

std::optional<std::string> canonical_address(const std::string& text)
{
    beast::error_code ec;
    const auto address = asio::ip::make_address(text, ec);
    if (ec) {
        return std::nullopt;
    }
    return address_text(address);
}

void block_stop_signals()
{
    const sigset_t stop = stop_signals();
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
}

bool serve_http(const http_settings& settings, const http_handlers& handlers)
{
    server s(settings, handlers);
    if (!s.listen()) {
        return false;
    }
    // The signals are blocked and read from a descriptor: a second one
    // while the answers in flight go out stays pending, where a handler
    // given back to the system would end the process half way.
    block_stop_signals();
    const sigset_t stop = stop_signals();
    const int fd = signalfd(-1, &stop, SFD_CLOEXEC | SFD_NONBLOCK);
    if (fd < 0) {
        log_event(log_priority::err, "cannot wait for signals");
        return false;
    }
    s.signals.assign(fd);
    s.wait_for_signal();
    // The port bound, which --listen ADDRESS:0 leaves to the system: a
    // script that starts its own verifier reads from here where it went.
    beast::error_code ec;
    const auto at = s.acceptor.local_endpoint(ec);
    const std::string where = settings.host + ":" + std::to_string(ec ? settings.port : at.port());
    log_event(log_priority::info, "listening on " + where);
    // A service manager (systemd, Type=notify) calls it started from here
    // on, not when the process began; without one, nothing is sent.
    sd_notify(0, ("READY=1\nSTATUS=listening on " + where).c_str());
    s.accept();
    s.io.run();
    s.workers.join();
    return true;
}
