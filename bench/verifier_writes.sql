-- SPDX-FileCopyrightText: 2026 The keyresp authors
-- SPDX-License-Identifier: MIT
-- The commit rate of this machine for a check's writes: what a valid
-- answer in the identified flow writes (its challenge used, its unit's
-- failures reset) as one statement, one durable transaction, each client
-- on challenges of its own (ids client * 10^7 + 1, + 2, ...). One round
-- trip and one commit a check: the most a check could cost less. Run with
-- -D seq=0.
\set seq :seq + 1
\set n :client_id * 10000000 + :seq
WITH used AS (UPDATE challenges SET used = 1 WHERE id = (:n)::text AND used = 0 RETURNING unit_number)
UPDATE units SET failures = 0, locked = 0 WHERE unit_number = (SELECT unit_number FROM used);
