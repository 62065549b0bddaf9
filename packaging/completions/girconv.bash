# bash completion for girconv: options and their arguments, recordings
# (.gir, .giz, .gz in any case) for operands, directories for -d.

_girconv_recordings() { # _girconv_recordings WORD: recordings, and directories that may hold them
    local IFS=$'\n'
    COMPREPLY=($(compgen -d -- "$1")
        $(compgen -f -X '!*.[gG][iI][rRzZ]' -- "$1")
        $(compgen -f -X '!*.[gG][zZ]' -- "$1"))
    compopt -o filenames 2>/dev/null
}

_girconv() {
    local cur=${COMP_WORDS[COMP_CWORD]} prev='' IFS=$'\n' i
    ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
    # bash splits --output=NAME at the =, unless COMP_WORDBREAKS lacks it
    if [[ $cur == = ]]; then
        cur=''
    elif [[ $prev == = ]] && ((COMP_CWORD > 1)); then
        prev=${COMP_WORDS[COMP_CWORD - 2]}
    elif [[ $cur == --*=* ]]; then
        prev=${cur%%=*}
        cur=${cur#*=}
    fi
    COMPREPLY=()
    for ((i = 1; i < COMP_CWORD; i++)); do
        if [[ ${COMP_WORDS[i]} == -- ]]; then
            _girconv_recordings "$cur"
            return
        fi
    done
    case $prev in
    -o | --output)
        COMPREPLY=($(compgen -f -- "$cur"))
        compopt -o filenames 2>/dev/null
        return
        ;;
    -d | --directory)
        COMPREPLY=($(compgen -d -- "$cur"))
        compopt -o filenames 2>/dev/null
        return
        ;;
    -j | --jobs | --rerecords | --comment)
        return
        ;;
    esac
    if [[ $cur == -* ]]; then
        local options='-o
--output=
-d
--directory=
-i
--info
-j
--jobs=
-v
--verbose
-q
--quiet
--no-sync
--rerecords=
--comment=
-h
--help
--version'
        COMPREPLY=($(compgen -W "$options" -- "$cur"))
        # an option that takes its argument after = goes on without a space
        [[ ${#COMPREPLY[@]} == 1 && ${COMPREPLY[0]} == *= ]] && compopt -o nospace 2>/dev/null
        return
    fi
    _girconv_recordings "$cur"
}

complete -F _girconv girconv
