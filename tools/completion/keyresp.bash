# SPDX-FileCopyrightText: 2026 The keyresp authors
# SPDX-License-Identifier: MIT
# Bash completion for keyresp-admin and keyresp-verifier. The words come
# from the program's own --help, so that they are always the installed
# program's: subcommands, then each subcommand's options; other words
# complete as file names. COMPREPLY takes compgen's lines whole
# (mapfile), so that a file name with a blank is one word.

# The long options that `PROGRAM [SUBCOMMAND] --help` lists.
_keyresp_options()
{
    "$@" --help 2>/dev/null | sed -n 's/^ *\(-[a-zA-Z],\)\{0,1\}\(--[a-z0-9-]*\).*/\2/p'
}

_keyresp_admin()
{
    local cur=${COMP_WORDS[COMP_CWORD]} sub="" i
    for ((i = 1; i < COMP_CWORD; i++)); do
        case ${COMP_WORDS[i]} in
        -*) ;;
        *) sub=${COMP_WORDS[i]}; break ;;
        esac
    done
    if [[ -z $sub ]]; then
        if [[ $cur == -* ]]; then
            mapfile -t COMPREPLY < <(compgen -W "--help --version" -- "$cur")
        else
            mapfile -t COMPREPLY < <(compgen -W "$("${COMP_WORDS[0]}" --help 2>/dev/null |
                sed -n '/^Subcommands:/,$ s/^  \([a-z0-9-]*\) .*/\1/p')" -- "$cur")
        fi
    elif [[ $cur == -* ]]; then
        mapfile -t COMPREPLY < <(compgen -W "$(_keyresp_options "${COMP_WORDS[0]}" "$sub")" -- "$cur")
    else
        compopt -o filenames 2>/dev/null
        mapfile -t COMPREPLY < <(compgen -f -- "$cur")
    fi
}

_keyresp_verifier()
{
    local cur=${COMP_WORDS[COMP_CWORD]}
    if [[ $cur == -* ]]; then
        mapfile -t COMPREPLY < <(compgen -W "$(_keyresp_options "${COMP_WORDS[0]}")" -- "$cur")
    else
        compopt -o filenames 2>/dev/null
        mapfile -t COMPREPLY < <(compgen -f -- "$cur")
    fi
}

complete -F _keyresp_admin keyresp-admin
complete -F _keyresp_verifier keyresp-verifier
