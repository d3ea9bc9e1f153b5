# midiplay's command line, a whole song written through ALSA's null device (captured by a file
# plugin) against midirender's raw output, and live play of raw MIDI bytes from a FIFO and from
# standard input, paced in real time, with Ctrl-C and SIGTERM.
set(midiplay_run ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:midiplay>)
string(REPLACE ";" "," midiplay_run "${midiplay_run}")
set(midiplay_work ${CMAKE_CURRENT_BINARY_DIR}/midiplay-tests)
file(MAKE_DIRECTORY ${midiplay_work})

include(${CMAKE_CURRENT_LIST_DIR}/tool_test.cmake)
function(midiplay_test name)
  tool_test(Midiplay.${name} ${midiplay_run} ${ARGN})
endfunction()

# A check script (midiplay_check.cmake) in one of its modes.
function(midiplay_check name mode)
  cmake_parse_arguments(ARG "" "" "DEFS" ${ARGN})
  set(render ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:midirender>)
  string(REPLACE ";" "," render "${render}")
  add_test(NAME Midiplay.${name} COMMAND ${CMAKE_COMMAND} -DMODE=${mode} -DRUN=${midiplay_run} -DRENDER=${render}
    -DWORK=${midiplay_work}/${name} ${ARG_DEFS} -P ${CMAKE_CURRENT_SOURCE_DIR}/tests/midiplay_check.cmake)
  set_tests_properties(Midiplay.${name} PROPERTIES SKIP_REGULAR_EXPRESSION "SKIPPED:" TIMEOUT ${MEDIA_TEST_TIMEOUT})
endfunction()

midiplay_test(HelpListsEveryOption ARGS --help CODE 0
  STDOUT "Usage: midiplay \\[options\\] SONG.mid.*--midi-in -\\|FIFO.*--seq.*--device.*--period-ms.*--output.*--rate.*--channels.*--bits.*--bank.*--polyphony.*--left-level.*--right-level.*--reverb.*--chorus.*--port-name.*--connect.*--tail-ms.*--quiet.*--verbose.*--version.*Exit status.*130.*143")
midiplay_test(VersionNamesTheLibrary ARGS --version CODE 0 STDOUT "midiplay \\(mediastack\\) [0-9.]+, library .*(ALSA|without ALSA)")
midiplay_test(NoInputIsBadUsage ARGS "" CODE 2 STDERR "no input: give SONG.mid, --midi-in or --seq")
midiplay_test(LivePlayTakesNoSong ARGS --midi-in - a.mid CODE 2 STDERR "live play takes no SONG.mid")
midiplay_test(OneLiveInputAtATime ARGS --midi-in - --seq CODE 2 STDERR "either --midi-in or --seq")
midiplay_test(PortNameNeedsTheSequencer ARGS --port-name synth a.mid CODE 2 STDERR "--port-name and --connect need --seq")
midiplay_test(RateMustBeARenderRate ARGS --rate 48000 a.mid CODE 2 STDERR "'--rate' takes 22050 or 44100, not '48000'")
midiplay_test(PeriodHasItsRange ARGS --period-ms 0 a.mid CODE 2 STDERR "'--period-ms' takes a number of milliseconds from 1 to 1000, not '0'")
midiplay_test(UnknownOptionIsBadUsage ARGS --frobnicate a.mid CODE 2 STDERR "unknown option '--frobnicate'")
midiplay_test(MissingMidiInputNamesTheFile ARGS --midi-in ${midiplay_work}/no-such-fifo --output ${midiplay_work}/x.raw
  CODE 1 STDERR "no-such-fifo: cannot open the MIDI input \\(No such file or directory\\)" ERROR_LINES 1)
midiplay_test(UnreadableMidiInputNamesTheFile ARGS --midi-in ${midiplay_work} --output ${midiplay_work}/x.raw --tail-ms 0
  CODE 1 STDERR "midiplay-tests: cannot read the MIDI input \\(Is a directory\\)" ERROR_LINES 1)
midiplay_test(MissingSongNamesTheFile ARGS --output ${midiplay_work}/x.raw ${midiplay_work}/no-such.mid
  CODE 1 STDERR "no-such.mid: .*No such file or directory" ERROR_LINES 1)
midiplay_test(UnwritableOutputNamesTheFile ARGS --output ${midiplay_work}/no-such-dir/x.raw ${PROJECT_SOURCE_DIR}/examples/bossa.mid
  CODE 1 STDERR "no-such-dir/x.raw: cannot create \\(No such file or directory\\)" ERROR_LINES 1)

set(songs ${PROJECT_SOURCE_DIR}/examples/bossa.mid ${PROJECT_SOURCE_DIR}/examples/piano_nocturne.mid)
string(REPLACE ";" "," songs "${songs}")
midiplay_check(WholeSongsReachTheNullDevice null-device DEFS -DSONGS=${songs})
midiplay_check(SequencerWithoutDeviceSaysWhy no-sequencer)
midiplay_check(LiveFromAFifo fifo)
midiplay_check(LiveFromStandardInput stdin)
midiplay_check(LiveToTheNullDeviceKeepsRealTime fifo DEFS -DDEVICE=capture)
midiplay_check(CtrlCStopsLivePlay signal DEFS -DSIGNAL=INT -DCODE=130)
midiplay_check(SigtermStopsLivePlay signal DEFS -DSIGNAL=TERM -DCODE=143)
