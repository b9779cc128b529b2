// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
#include "support/patroni_cluster.h"
#include "support/patroni_parts.h"

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <libpq-fe.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <set>
#include <optional>
#include <sstream>
#include <thread>

#include "admin/process.h"
#include "support/background_process.h"
#include "support/doc_blocks.h"
#include "support/fixtures.h"
#include "support/postgres_server.h"

using patroni_parts::give_up;
using patroni_parts::PAGE;
using patroni_parts::postgres_user;

bool patroni_cluster::ip(const std::vector<std::string>& words, bool needed) const
{
    process_spec spec;
    spec.argv = {"ip"};
    spec.argv.insert(spec.argv.end(), words.begin(), words.end());
    spec.file = spec.argv[0];
    const process_result r = run_process(spec);
    if (r.exit_code != 0 && needed) {
        give_up("ip " + words.at(0) + " " + (words.size() > 1 ? words[1] : "") + " failed: " + r.err);
    }
    return r.exit_code == 0;
}

void patroni_cluster::make_network()
{
    // As root, each node is a machine of its own: a network namespace
    // with an address on a switch (a bridge) that this process's
    // namespace, the verifiers', is on too. Elsewhere, every node on
    // 127.0.0.1, and no node can be cut off.
    const std::string tag = "kr" + std::to_string(getpid() % 1'000'000);
    // A network no other cluster of the suite's (another test program at
    // once) has taken.
    std::string net;
    for (int k = 0; k < 200 && net.empty(); k++) {
        const std::string candidate = "10.200." + std::to_string(20 + (getpid() + k) % 200);
        process_spec taken;
        taken.argv = {"ip", "-o", "address", "show", "to", candidate + ".0/24"};
        taken.file = "ip";
        const process_result r = run_process(taken);
        if (r.exit_code == 0 && r.out.empty()) {
            net = candidate;
        }
    }
    if (geteuid() != 0 || net.empty() || !ip({"link", "add", tag + "br", "type", "bridge"}, false)) {
        host_.assign(MEMBERS, "127.0.0.1");
        subnet_ = "127.0.0.1/32";
        outside_ = "127.0.0.1";
        return;
    }
    bridge_ = tag + "br";
    subnet_ = net + ".0/24";
    outside_ = net + ".1";
    // What to remove should this program die before its destructor: the
    // suite's script reads it below its own folder.
    std::ofstream network(dir_ + "/network");
    network << "link " << bridge_ << "\n";
    ip({"address", "add", net + ".1/24", "dev", bridge_});
    ip({"link", "set", bridge_, "up"});
    for (int m = 0; m < MEMBERS; m++) {
        const std::string ns = tag + "n" + std::to_string(m);
        const std::string outside = tag + "h" + std::to_string(m);
        host_.push_back(net + "." + std::to_string(11 + m));
        ip({"netns", "add", ns});
        netns_.push_back(ns);
        network << "netns " << ns << "\n" << std::flush;
        ip({"link", "add", outside, "type", "veth", "peer", "name", "eth0", "netns", ns});
        ip({"link", "set", outside, "master", bridge_, "up"});
        ip({"-n", ns, "address", "add", host_.back() + "/24", "dev", "eth0"});
        ip({"-n", ns, "link", "set", "eth0", "up"});
        ip({"-n", ns, "link", "set", "lo", "up"});
    }
}

bool patroni_cluster::cut(int m, bool off)
{
    if (netns_.empty()) {
        return false;
    }
    // Nothing it sends to another node arrives, so no connection to one
    // holds; the verifiers, outside, still reach it.
    for (int k = 0; k < MEMBERS; k++) {
        if (k != m) {
            ip({"-n", netns_[static_cast<size_t>(m)], "route", off ? "add" : "delete", "blackhole",
                host_[static_cast<size_t>(k)] + "/32"});
        }
    }
    return true;
}

bool patroni_cluster::cut_traffic(int m, bool off, bool etcd) const
{
    if (netns_.empty()) {
        return false;
    }
    const std::string ns = netns_[static_cast<size_t>(m)];
    if (!off) {
        return ip({"netns", "exec", ns, "nft", "delete", "table", "inet", "keyresp_cut"});
    }
    std::string others;
    for (int k = 0; k < MEMBERS; k++) {
        if (k != m) {
            others += (others.empty() ? "" : ", ") + host_[static_cast<size_t>(k)];
        }
    }
    // Dropped as they arrive from the other two: etcd's client and peer
    // traffic either way, or all but it.
    const std::string rules = dir_ + "/cut" + std::to_string(m) + ".nft";
    std::ofstream out(rules);
    out << "table inet keyresp_cut {\n  chain in {\n    type filter hook input priority 0;\n"
        << "    ip saddr { " << others << " } tcp sport { 2379, 2380 } " << (etcd ? "drop" : "accept") << "\n"
        << "    ip saddr { " << others << " } tcp dport { 2379, 2380 } " << (etcd ? "drop" : "accept") << "\n";
    if (!etcd) {
        out << "    ip saddr { " << others << " } drop\n";
    }
    out << "  }\n}\n";
    out.close();
    return ip({"netns", "exec", ns, "nft", "-f", rules});
}

bool patroni_cluster::cut_but_etcd(int m, bool off)
{
    return cut_traffic(m, off, false);
}

bool patroni_cluster::cut_from_etcd(int m, bool off)
{
    return cut_traffic(m, off, true);
}

void patroni_cluster::load_firewall(int m) const
{
    // The docs' rules as the node's own /etc/nftables.conf, its addresses
    // the test's: this process, on the switch, stands for the verifiers'
    // machines and Prometheus.
    const std::string rules = dir_ + "/nftables" + std::to_string(m) + ".conf";
    std::ofstream(rules) << here(doc_block(PAGE, "cluster-firewall"));
    if (!ip({"netns", "exec", netns(m), "nft", "-f", rules}, false)) {
        give_up("nft refused the docs' rules for " + member_name(m) + "; see " + rules);
    }
}

bool patroni_cluster::reaches_etcd(int m) const
{
    httplib::Client c(host_[static_cast<size_t>(m)], etcd_client_[static_cast<size_t>(m)]);
    c.set_connection_timeout(2, 0);
    c.set_read_timeout(2, 0);
    return static_cast<bool>(c.Get("/version"));
}
