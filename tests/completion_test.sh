#!/bin/bash
# SPDX-FileCopyrightText: 2026 The keyresp authors
# SPDX-License-Identifier: MIT
# The shipped bash completion, as bash calls it: COMP_WORDS and COMP_CWORD
# set, the function for the command run, COMPREPLY read.
#
#   bash tests/completion_test.sh COMPLETION_FILE BIN_DIR
set -u
. "$1"
PATH=$2:$PATH
status=0
expect() {  # WANTED... -- WORD...
    local wanted=() words=()
    while [[ $1 != -- ]]; do wanted+=("$1"); shift; done
    shift
    words=("$@")
    COMP_WORDS=("${words[@]}")
    COMP_CWORD=$((${#words[@]} - 1))
    COMPREPLY=()
    case ${words[0]} in
    keyresp-admin) _keyresp_admin ;;
    keyresp-verifier) _keyresp_verifier ;;
    esac
    local got=" ${COMPREPLY[*]} "
    for w in "${wanted[@]}"; do
        if [[ $w == !* ]]; then
            [[ $got != *" ${w#!} "* ]] || { echo "FAIL: ${words[*]}: ${w#!} offered:$got"; status=1; }
        else
            [[ $got == *" $w "* ]] || { echo "FAIL: ${words[*]}: $w not offered:$got"; status=1; }
        fi
    done
}
expect provision prune probe !import -- keyresp-admin pr
expect audit -- keyresp-admin au
expect --version -- keyresp-admin --v
expect --fleet-key --folder --force !--folders -- keyresp-admin provision --f
expect --operator --store -- keyresp-admin unlock --store sqlite:a.db SN-1 --
expect --since --until --who --action --json -- keyresp-admin audit --store sqlite:a.db --
expect --store --store-timeout !--stores -- keyresp-verifier --sto
expect --version --config -- keyresp-verifier --
expect --check-config --reload --log-format -- keyresp-verifier --
cd "$(mktemp -d)" && : >fleet.key && : >"SN-1 spare.bin" && : >"SN-1 spare.key"
expect fleet.key -- keyresp-admin provision --fleet-key fle
# A file name with a blank is one word, as bash then quotes it.
for program in keyresp-admin keyresp-verifier; do
    COMP_WORDS=("$program" provision "SN-1 s")
    COMP_CWORD=2
    COMPREPLY=()
    if [[ $program == keyresp-admin ]]; then _keyresp_admin; else _keyresp_verifier; fi
    got=$(printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' '|')
    [[ ${#COMPREPLY[@]} == 2 && $got == "SN-1 spare.bin|SN-1 spare.key|" ]] ||
        { echo "FAIL: $program: 'SN-1 s' gave ${#COMPREPLY[@]} words: ${COMPREPLY[*]}"; status=1; }
done
[ $status = 0 ] && echo "completion: every case offered what it should"
exit $status
