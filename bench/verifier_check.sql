-- SPDX-FileCopyrightText: 2026 The keyresp authors
-- SPDX-License-Identifier: MIT
-- The PostgreSQL floor of the verifier benchmark: the statements the store
-- runs for a valid answer in the identified flow, in one transaction, each
-- client on challenges of its own (ids client * 10^7 + 1, + 2, ...). Only
-- the FF1 decryption and the CRC, which happen outside the database, are
-- left out. Run with -D seq=0.
\set seq :seq + 1
\set n :client_id * 10000000 + :seq
BEGIN;
UPDATE challenges SET used = 1 WHERE id = (:n)::text AND used = 0
    RETURNING challenge, unit_number AS u, record_index, expires_at \gset
SELECT unit_number, record_index, sealed_seed FROM imported_records WHERE record_id = :n;
SELECT serial, unit_number, records, next_index, failures, locked, imported
    FROM units WHERE unit_number IN (:u, :u) ORDER BY unit_number FOR UPDATE;
UPDATE units SET failures = 0, locked = 0 WHERE unit_number = :u;
END;
