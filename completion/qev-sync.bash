# bash completion for qev-sync: subcommands, their options, directories
# after -C and --home, and the clone's branches where a branch goes.

_qev_sync() {
    local cur=${COMP_WORDS[COMP_CWORD]} prev=
    ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
    local sub= dir=. i=1
    # The subcommand is the first word that is not an option; -C's value
    # says where to look for branches.
    for ((i = 1; i < COMP_CWORD; i++)); do
        case ${COMP_WORDS[i]} in
            -C) ((i + 1 < COMP_CWORD)) && dir=${COMP_WORDS[i + 1]} ;;
            -*) ;;
            *) [[ -z $sub && ${COMP_WORDS[i - 1]} != -C ]] && sub=${COMP_WORDS[i]} ;;
        esac
    done
    if [[ -z $sub ]]; then
        mapfile -t COMPREPLY < <(compgen -W "git push pull sync recover watch status paths -h --help --version" -- "$cur")
        return
    fi
    case $prev in
        -C | --home)
            # Outside an interactive completion compopt has nothing to set.
            compopt -o filenames 2>/dev/null
            mapfile -t COMPREPLY < <(compgen -d -- "$cur")
            return 0
            ;;
        --timeout | --interval | --quiet | --message | --exclude) return ;;
    esac
    local options
    case $sub in
        git) options="--timeout --home" ;;
        push | pull) options="-C --timeout --home" ;;
        sync) options="-C --force --timeout --home" ;;
        recover) options="-C --timeout --home" ;;
        watch) options="-C --timeout --interval --quiet --commit --message --exclude --json --home" ;;
        status) options="-C --json --home" ;;
        paths) options="--home" ;;
        *) return ;;
    esac
    if [[ $cur == -* ]]; then
        mapfile -t COMPREPLY < <(compgen -W "$options -h --help" -- "$cur")
        return
    fi
    case $sub in
        push | pull | sync | watch)
            local branches
            branches=$(git -C "$dir" for-each-ref --format='%(refname:short)' refs/heads 2>/dev/null)
            mapfile -t COMPREPLY < <(compgen -W "$branches" -- "$cur")
            ;;
    esac
    return 0
}
complete -F _qev_sync qev-sync
