// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// What the api's two halves share (verifier/api.cpp: the routes and their
// handlers; verifier/api_store.cpp: how they reach the store): a session,
// a request's store connection and fleet keys, and a check waiting for
// the batch that judges it.
#pragma once

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

#include "custody/fleet_source.h"
#include "store/store.h"
#include "verifier/api.h"

struct api::pending_check {
    const check_item* item = nullptr;
    std::optional<std::chrono::steady_clock::time_point> deadline;
    bool taken = false;  // in a batch that runs
    std::optional<batch_outcome> outcome;
    std::exception_ptr failed;  // the whole batch failed: the key's error, say
};

struct api::session {
    std::unique_ptr<store> st;
    std::vector<fleet> fleets;  // a generation's each
    explicit session(const std::vector<fleet_source>& keys)
    {
        for (const fleet_source& k : keys) {
            fleets.push_back(k.open());
        }
    }
    fleet_keyset keyset() const { return fleet_keyset(fleets); }
};
