# bash completion for vendrel: the task words after -t/--task, INI files and directories after
# -c/--config, directories after -s/--source, JSON files and directories after -o/--output and
# --plan, nothing after --part and --parts (numbers), report parts (.jsonl) and directories
# after --report, directories after --reports, and the option words (--dry-run among them)
# everywhere else. It uses plain compgen, so it works with or without the
# bash-completion package.

# Sets REPLY to WORD as the shell reads it, for the usual ways of quoting a word while it is
# typed: an opening single or double quote (the closing one may still be missing), and
# backslashes before blanks and other special characters.
_vendrel_dequote() { # WORD
    local word=$1
    case $word in
        \'*)
            word=${word#\'}
            REPLY=${word%\'}
            return 0
            ;;
        \"*)
            word=${word#\"}
            word=${word%\"}
            ;;
    esac
    REPLY=
    while [[ -n $word ]]; do
        [[ $word == \\* ]] && word=${word:1} # a backslash stands for the character after it
        REPLY+=${word:0:1}
        word=${word:1}
    done
    return 0
}

# Fills COMPREPLY with the paths that start with WORD (as typed) and are directories or, when
# SUFFIX is not empty, names ending in SUFFIX.
_vendrel_paths() { # WORD SUFFIX
    local word suffix=$2 path local_path REPLY
    _vendrel_dequote "$1"
    word=$REPLY
    COMPREPLY=()
    while IFS= read -r path; do
        local_path=$path
        [[ $local_path == '~/'* ]] && local_path=$HOME/${local_path#'~/'}
        if [[ -d $local_path || ( -n $suffix && $path == *"$suffix" ) ]]; then
            COMPREPLY+=("$path")
        fi
    done < <(compgen -f -- "$word")
    # Quote the names for the command line and mark directories with a slash.
    compopt -o filenames 2>/dev/null
    return 0
}

_vendrel() {
    local word=${COMP_WORDS[COMP_CWORD]} previous=
    ((COMP_CWORD > 0)) && previous=${COMP_WORDS[COMP_CWORD - 1]}
    case $previous in
        -t | --task)
            # The program upper-cases the task word, so "gen" completes to GEN as well.
            mapfile -t COMPREPLY < <(compgen -W 'INIT GEN MERGE PLAN PRUNE RECON UPDATE VERIFY' -- "${word^^}")
            ;;
        -c | --config) _vendrel_paths "$word" .ini ;;
        -s | --source) _vendrel_paths "$word" '' ;;
        -o | --output) _vendrel_paths "$word" .json ;;
        --plan) _vendrel_paths "$word" .json ;;
        --part | --parts) COMPREPLY=() ;; # a number
        --report) _vendrel_paths "$word" .jsonl ;;
        --reports) _vendrel_paths "$word" '' ;;
        *)
            mapfile -t COMPREPLY < <(compgen -W \
                '-t --task -c --config -s --source -o --output --plan --part --parts --dry-run --report --reports -h --help --version' -- "$word")
            ;;
    esac
    return 0
}

complete -F _vendrel vendrel
