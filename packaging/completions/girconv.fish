# fish completion for girconv: options and their arguments, recordings
# (.gir, .giz, .gz in any case) and the directories that may hold them for
# operands, directories for -d.

# the recordings and directories that start with the word being completed,
# as the bash completion offers them
function __girconv_recordings
    set -l word (commandline -ct)
    __fish_complete_directories $word Directory
    for file in $word*
        if test -f $file; and string match -qri '\.(gir|giz|gz)$' -- $file
            printf '%s\tRecording\n' $file
        end
    end
end

# no file is offered but those below
complete -c girconv -f
complete -c girconv -s o -l output -r -F -d 'Name the movie; the save state and SRAM go beside it'
complete -c girconv -s d -l directory -x -a '(__fish_complete_directories (commandline -ct))' -d 'Convert every recording into DIR'
complete -c girconv -s i -l info -d 'Describe each recording or GMV movie and write nothing'
complete -c girconv -s j -l jobs -x -d 'Convert with N threads'
complete -c girconv -s v -l verbose -d 'Tell of each recording converted'
complete -c girconv -s q -l quiet -d 'Print no warning and no progress line'
complete -c girconv -l no-sync -d 'Do not wait for the outputs to reach the disk'
complete -c girconv -l rerecords -x -d 'Set the movie\'s rerecord count'
complete -c girconv -l comment -x -d 'Set the movie\'s comment (at most 40 bytes)'
complete -c girconv -s h -l help -d 'Show the help and exit'
complete -c girconv -l version -d 'Show the versions of girconv and zlib and exit'
complete -c girconv -a '(__girconv_recordings)'
