# midirender's command line: help, usage errors, unreadable inputs and outputs, event scripts, the
# plot, and whole real songs (Debian's planetblupi-music-midi) checked with peer tools (sox,
# midicsv) against an expected length computed from the songs' own tempo maps.
set(midirender_run ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:midirender>)
string(REPLACE ";" "," midirender_run "${midirender_run}")
set(midirender_data ${CMAKE_CURRENT_SOURCE_DIR}/tests/data)
set(midirender_work ${CMAKE_CURRENT_BINARY_DIR}/midirender-tests)
file(MAKE_DIRECTORY ${midirender_work})

include(${CMAKE_CURRENT_LIST_DIR}/tool_test.cmake)
function(midirender_test name)
  tool_test(Midirender.${name} ${midirender_run} ${ARGN})
endfunction()

# A check script (midirender_check.cmake) in one of its modes.
function(midirender_check name mode)
  cmake_parse_arguments(ARG "" "" "DEFS" ${ARGN})
  add_test(NAME Midirender.${name} COMMAND ${CMAKE_COMMAND} -DMODE=${mode} -DRUN=${midirender_run}
    -DWORK=${midirender_work}/${name} -DDEFAULT_BANK=${MEDIA_DEFAULT_BANK} ${ARG_DEFS}
    -P ${CMAKE_CURRENT_SOURCE_DIR}/tests/midirender_check.cmake)
  set_tests_properties(Midirender.${name} PROPERTIES SKIP_REGULAR_EXPRESSION "SKIPPED:" TIMEOUT ${MEDIA_TEST_TIMEOUT})
endfunction()

set(song ${midirender_data}/scale.events)  # stands in where any existing input will do
midirender_test(HelpListsEveryOption ARGS --help CODE 0
  STDOUT "Usage: midirender \\[options\\] INPUT.mid\\|- \\[OUTPUT.wav\\|-\\].*standard input.*next to.the input.*-o, --output.*-r, --rate.*--channels.*--bits.*--raw.*--polyphony.*-g, --gain DB.*127 x 10\\^\\(DB/20\\).*--left-level.*--right-level.*--reverb.*--chorus.*--batches-per-call.*--no-tail.*--bank.*--stream.*--events.*--plot.*--quiet.*--version.*Exit status")
midirender_test(VersionNamesTheLibrary ARGS --version CODE 0 STDOUT "midirender \\(mediastack\\) [0-9.]+, library ")
midirender_test(NoInputIsBadUsage ARGS "" CODE 2 STDERR "no input file")
midirender_test(TooManyArgumentsIsBadUsage ARGS a.mid b.wav c.wav CODE 2 STDERR "too many arguments")
midirender_test(UnknownOptionIsBadUsage ARGS --frobnicate a.mid CODE 2 STDERR "unknown option '--frobnicate'")
midirender_test(RateMustBeARenderRate ARGS --rate 48000 a.mid CODE 2 STDERR "'--rate' takes 22050 or 44100, not '48000'")
midirender_test(ChannelsMustBeOneOrTwo ARGS --channels 3 a.mid CODE 2 STDERR "'--channels' takes 1 or 2, not '3'")
midirender_test(BitsMustBe8Or16 ARGS --bits 24 a.mid CODE 2 STDERR "'--bits' takes 8 or 16, not '24'")
midirender_test(PolyphonyHasItsRange ARGS --polyphony 65 a.mid CODE 2 STDERR "'--polyphony' takes a number from 24 to 64, not '65'")
midirender_test(LevelHasItsRange ARGS --left-level 128 a.mid CODE 2 STDERR "'--left-level' takes a level from 0 to 127, not '128'")
midirender_test(RightLevelMustBeANumber ARGS --right-level=loud a.mid CODE 2 STDERR "'--right-level' takes a level from 0 to 127, not 'loud'")
midirender_test(GainIsZeroOrBelow ARGS -g 3 a.mid CODE 2 STDERR "'-g' takes a gain in dB, 0 or below, not '3'")
midirender_test(GainMustBeANumber ARGS --gain=loud a.mid CODE 2 STDERR "'--gain' takes a gain in dB, 0 or below, not 'loud'")
midirender_test(ShortRateHasItsRange ARGS -r48000 a.mid CODE 2 STDERR "'-r' takes 22050 or 44100, not '48000'")
midirender_test(TwoOutputsIsBadUsage ARGS a.mid b.wav -o c.wav CODE 2 STDERR "two outputs")
midirender_test(SongOnStandardInputNeedsAnOutput ARGS - CODE 2 STDERR "with the song on standard input, name an OUTPUT")
midirender_test(EventScriptIsNotReadFromStandardInput ARGS --events - x.wav CODE 2 STDERR "the event script must be a file")
midirender_test(BatchesPerCallAtLeastOne ARGS --batches-per-call 0 a.mid CODE 2 STDERR "'--batches-per-call' takes a number from 1 to 1000, not '0'")
midirender_test(StreamKindIsMemoryOrFile ARGS --stream disk a.mid CODE 2 STDERR "'--stream' takes memory or file, not 'disk'")
midirender_test(VelocityCurveIsLinearOrSquare ARGS --velocity-curve loud a.mid CODE 2 STDERR "'--velocity-curve' takes linear or square, not 'loud'")
midirender_test(OptionWithoutValueIsBadUsage ARGS a.mid --bank CODE 2 STDERR "option '--bank' needs a value")
midirender_test(FlagTakesNoValue ARGS --reverb=yes a.mid CODE 2 STDERR "option '--reverb' takes no value")
midirender_test(MissingInputNamesTheFile ARGS ${midirender_work}/no-such.mid ${midirender_work}/x.wav CODE 1
  STDERR "no-such.mid: cannot open the MIDI file \\(No such file or directory\\)" ERROR_LINES 1)
midirender_test(NonMidiInputIsRefused ARGS ${CMAKE_CURRENT_SOURCE_DIR}/CMakeLists.txt ${midirender_work}/x.wav CODE 1
  STDERR "^midirender: [^\n]*CMakeLists.txt: not a Standard MIDI File \\(it does not start with \"MThd\"\\)\n$" ERROR_LINES 1)
midirender_test(NonMidiInputIsRefusedThroughCallbacks ARGS --stream file ${CMAKE_CURRENT_SOURCE_DIR}/CMakeLists.txt
  ${midirender_work}/x.wav CODE 1 STDERR "CMakeLists.txt: not a Standard MIDI File" ERROR_LINES 1)
midirender_test(MissingBankNamesTheFile ARGS --bank ${midirender_work}/no-such.bank --events ${song} ${midirender_work}/x.wav
  CODE 1 STDERR "no-such.bank: cannot open the sound bank \\(No such file or directory\\)" ERROR_LINES 1)
midirender_test(NonBankIsRefused ARGS --bank ${CMAKE_CURRENT_SOURCE_DIR}/CMakeLists.txt --events ${song} ${midirender_work}/x.wav
  CODE 1 STDERR "CMakeLists.txt: not a sound bank \\(no RIFF form of type \"MONO\"\\)" ERROR_LINES 1)
midirender_test(UnwritableOutputNamesTheFile ARGS --events ${song} ${midirender_work}/no-such-dir/x.wav CODE 1
  STDERR "no-such-dir/x.wav: No such file or directory" ERROR_LINES 1)
midirender_test(UnwritableRawOutputNamesTheFile ARGS --raw --events ${song} ${midirender_work}/no-such-dir/x.raw CODE 1
  STDERR "no-such-dir/x.raw: No such file or directory" ERROR_LINES 1)
midirender_test(UnwritablePlotNamesTheFile ARGS --plot ${midirender_work}/no-such-dir/x.svg --events ${song}
  ${midirender_work}/plotless.wav CODE 1 STDERR "no-such-dir/x.svg: cannot create the plot \\(No such file or directory\\)"
  ERROR_LINES 1)
midirender_test(MissingEventScriptNamesTheFile ARGS --events ${midirender_work}/no-such.events ${midirender_work}/x.wav
  CODE 1 STDERR "no-such.events: cannot open the event script \\(No such file or directory\\)" ERROR_LINES 1)
midirender_test(EventScriptOutOfOrderNamesTheLine ARGS --events ${midirender_data}/bad-order.events ${midirender_work}/x.wav
  CODE 1 STDERR "bad-order.events:4: tick 400 is earlier than the line before \\(500\\)" ERROR_LINES 1)
midirender_test(EventScriptStatusMustMatchChannel ARGS --events ${midirender_data}/bad-status.events ${midirender_work}/x.wav
  CODE 1 STDERR "bad-status.events:1: status 0x93 is for channel 3 but the line says channel 2" ERROR_LINES 1)
midirender_test(VerboseSaysWhichBank ARGS -v --events ${song} ${midirender_work}/verbose.wav CODE 0
  STDERR "bank .*default.bank \\(the built-in default bank, found next to the executable\\).*scale.events: 0:02.0 of music rendered in .* -> .*verbose.wav")
midirender_test(ClippingIsReportedWithAWarning ARGS --events ${midirender_data}/loud.events ${midirender_work}/loud.wav CODE 0
  STDERR "^midirender: warning: [^\n]*loud.events: [0-9]+ samples at full scale \\(clipped\\); lower the level, e.g. -g -3\n[^\n]*loud.events: [^\n]*, peak level 0.0 dBFS, [0-9]+ samples clipped, [^\n]*\n$" ERROR_LINES 2)
midirender_test(PeakLevelWithoutClipping ARGS --events ${song} ${midirender_work}/level.wav CODE 0
  STDERR "scale.events: [^\n]*, peak level -[0-9]+\\.[0-9] dBFS \\(no sample clipped\\), " ERROR_LINES 1)
midirender_test(GainTakesTheClippingAway ARGS -g -12 --events ${midirender_data}/loud.events ${midirender_work}/soft.wav CODE 0
  STDERR "loud.events: [^\n]*, peak level -[0-9.]+ dBFS \\(no sample clipped\\), " ERROR_LINES 1)
midirender_test(QuietPrintsNothing ARGS -q --events ${song} ${midirender_work}/quiet.wav CODE 0 ERROR_LINES 0)

midirender_check(DamagedBankIsRefused damaged-bank DEFS -DEVENTS=${song})
midirender_check(EventScriptRenders events DEFS -DEVENTS=${song})
midirender_check(DefaultOutputGoesNextToTheInput default-output DEFS -DEVENTS=${song})
# Songs ring out after their last event (the reverb's tail too), unless --no-tail.
midirender_check(SongRingsOutAndEndsOnSilence tail DEFS -DSONG=${PROJECT_SOURCE_DIR}/examples/piano_nocturne.mid
  -DARGS=--rate,22050 -DRATE=22050 -DFRAME_BYTES=4)
midirender_check(ReverbTailRingsOutAndEndsOnSilence tail DEFS -DSONG=${PROJECT_SOURCE_DIR}/examples/bossa.mid
  -DARGS=--reverb,--chorus,--channels,1,--bits,8 -DRATE=44100 -DFRAME_BYTES=1 -DSILENCE=80)
# Conventions from other renderers: the song on standard input, -g/--gain, short options.
midirender_check(StandardInputGainAndShortOptions conventions DEFS -DSONG=${PROJECT_SOURCE_DIR}/examples/bossa.mid)

# Whole real songs: each song once in one configuration of format, rate and effects (rotating over
# the songs), through memory streams to a file and again through file streams to standard output
# or as raw PCM, which must give the same PCM; then once more with the bank imported from
# TimGM6mb. The songs last 10 to 29 minutes each; under emulation and the sanitizers, where
# rendering is several times slower, only the last few (the 10-minute ones) are rendered whole, in
# the configurations their places in the list give them.
set(MEDIA_SONG_DIR /usr/share/planetblupi/music CACHE PATH "The real MIDI files for the renderer tests")
if(CMAKE_CROSSCOMPILING OR MEDIA_SANITIZE)
  set(MEDIA_RENDER_SONGS 4 CACHE STRING "How many songs (the last ones) the whole-song renderer tests render; 0: all")
else()
  set(MEDIA_RENDER_SONGS 0 CACHE STRING "How many songs (the last ones) the whole-song renderer tests render; 0: all")
endif()
file(GLOB midirender_songs ${MEDIA_SONG_DIR}/*.mid)
if(midirender_songs)
  list(SORT midirender_songs)
  list(LENGTH midirender_songs song_count)
  set(first_song 0)
  if(MEDIA_RENDER_SONGS GREATER 0 AND MEDIA_RENDER_SONGS LESS song_count)
    math(EXPR first_song "${song_count} - ${MEDIA_RENDER_SONGS}")
    message(STATUS "Whole-song renderer tests: the last ${MEDIA_RENDER_SONGS} of ${song_count} songs (MEDIA_RENDER_SONGS)")
  endif()
  set(configs
    "--rate,44100,--channels,2,--bits,16|44100|2|16|stdout|plot"
    "--rate,22050,--channels,1,--bits,8|22050|1|8|raw|"
    "--rate,22050,--channels,2,--bits,16,--reverb,--chorus|22050|2|16|stdout|"
    "--rate,44100,--channels,1,--bits,16,--polyphony,64|44100|1|16|raw|"
    "--rate,44100,--channels,2,--bits,8,--reverb|44100|2|8|stdout|"
    "--rate,22050,--channels,1,--bits,16,--chorus,--polyphony,24|22050|1|16|raw|plot"
    "--rate,44100,--channels,2,--bits,16,--left-level,100,--right-level,60|44100|2|16|raw|"
    "--rate,22050,--channels,2,--bits,8,--batches-per-call,1|22050|2|8|stdout|"
    "--rate,44100,--channels,1,--bits,8,--batches-per-call,37|44100|1|8|stdout|"
    "--rate,22050,--channels,2,--bits,16,--reverb,--chorus,--polyphony,48|22050|2|16|raw|plot")
  list(LENGTH configs config_count)
  # Sets args, rate, channels, bits, second and plot from configuration number `pick`.
  macro(pick_config pick)
    list(GET configs ${pick} config)
    string(REPLACE "|" ";" parts "${config}")
    list(GET parts 0 args)
    list(GET parts 1 rate)
    list(GET parts 2 channels)
    list(GET parts 3 bits)
    list(GET parts 4 second)
    list(GET parts 5 plot)
  endmacro()
  set(index 0)
  foreach(path IN LISTS midirender_songs)
    if(index LESS first_song)
      math(EXPR index "${index} + 1")
      continue()
    endif()
    get_filename_component(stem ${path} NAME_WE)
    math(EXPR pick "${index} % ${config_count}")
    pick_config(${pick})
    midirender_check(Song.${stem} song DEFS -DSONG=${path} -DARGS=${args} -DRATE=${rate} -DCHANNELS=${channels}
      -DBITS=${bits} -DSECOND=${second} -DPLOT=${plot})
    if(DEFINED imported)
      # Imported bank: the next configuration along, alternating the stream kind.
      math(EXPR pick "(${index} + 3) % ${config_count}")
      pick_config(${pick})
      math(EXPR odd "${index} % 2")
      if(odd)
        set(kind file)
      else()
        set(kind memory)
      endif()
      midirender_check(ImportedBankSong.${stem} song DEFS -DSONG=${path} -DARGS=${args} -DRATE=${rate}
        -DCHANNELS=${channels} -DBITS=${bits} -DSECOND=none -DSTREAM=${kind} -DBANK=${imported})
      set_tests_properties(Midirender.ImportedBankSong.${stem} PROPERTIES FIXTURES_REQUIRED imported_gm_bank)
    endif()
    math(EXPR index "${index} + 1")
  endforeach()
else()
  message(STATUS "${MEDIA_SONG_DIR} has no MIDI files (package planetblupi-music-midi): the whole-song renderer tests are skipped")
endif()
