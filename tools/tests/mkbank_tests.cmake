# mkbank's command line: help, usage errors, missing and damaged inputs, and the default bank.
set(mkbank_run ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:mkbank>)
string(REPLACE ";" "," mkbank_run "${mkbank_run}")

include(${CMAKE_CURRENT_LIST_DIR}/tool_test.cmake)
function(mkbank_test name)
  tool_test(Mkbank.${name} ${mkbank_run} ${ARGN})
endfunction()

mkbank_test(HelpListsTheCommands ARGS --help CODE 0 STDOUT "Usage: mkbank.*synth.*info.*check.*--version")
mkbank_test(NoCommandIsBadUsage ARGS "" CODE 2 STDERR "no command")
mkbank_test(UnknownOptionIsBadUsage ARGS info --frobnicate x.bank CODE 2 STDERR "unknown option '--frobnicate'")
mkbank_test(UnknownCommandIsBadUsage ARGS squash x.bank CODE 2 STDERR "unknown command 'squash'")
mkbank_test(SynthWithoutOutputIsBadUsage ARGS synth CODE 2 STDERR "needs an output file")
mkbank_test(CheckWithoutBankIsBadUsage ARGS check CODE 2 STDERR "exactly one bank file")
mkbank_test(MissingBankNamesTheFile ARGS check ${CMAKE_CURRENT_BINARY_DIR}/no-such.bank CODE 1
  STDERR "no-such.bank: cannot open" ERROR_LINES 1)
mkbank_test(NonBankInputIsRefused ARGS info ${CMAKE_CURRENT_SOURCE_DIR}/CMakeLists.txt CODE 1
  STDERR "^mkbank: [^\n]*CMakeLists.txt: not a sound bank \\(no RIFF form of type \"MONO\"\\)\n$" ERROR_LINES 1)
mkbank_test(UnwritableOutputNamesTheFile ARGS synth -o ${CMAKE_CURRENT_BINARY_DIR}/no-such-dir/x.bank CODE 1
  STDERR "^mkbank: cannot create [^\n]*no-such-dir/x.bank: No such file or directory\n$" ERROR_LINES 1)
mkbank_test(DefaultBankLoadsWhole ARGS check ${MEDIA_DEFAULT_BANK} CODE 0
  STDOUT "all 3[0-9][0-9] items load \\(128 instruments, 47 percussion patches")
mkbank_test(InfoListsTheDefaultBank ARGS info ${MEDIA_DEFAULT_BANK} CODE 0
  STDOUT "instrument 0 \"Acoustic Grand Piano\".*percussion 81 \"Open Triangle\".*0 failing")
mkbank_test(ImportWithoutOutputIsBadUsage ARGS import-sf2 x.sf2 CODE 2 STDERR "needs an output file")
mkbank_test(ImportRateMustBeARenderRate ARGS import-sf2 --rate 32000 x.sf2 -o x.bank CODE 2 STDERR "22050 or 44100")
mkbank_test(ImportOfANonSoundFontNamesTheFile ARGS import-sf2 ${CMAKE_CURRENT_SOURCE_DIR}/CMakeLists.txt
  -o ${CMAKE_CURRENT_BINARY_DIR}/not-imported.bank CODE 1
  STDERR "CMakeLists.txt: not a SoundFont 2 file" ERROR_LINES 1)

# A real General MIDI SoundFont (MEDIA_GM_SOUNDFONT) imports into a bank that loads whole.
if(EXISTS ${MEDIA_GM_SOUNDFONT})
  set(imported ${CMAKE_CURRENT_BINARY_DIR}/imported-gm.bank)
  mkbank_test(ImportsAGeneralMidiSoundFont ARGS import-sf2 ${MEDIA_GM_SOUNDFONT} -o ${imported} CODE 0
    STDOUT "imported from .*: 128 instruments, 47 percussion patches")
  mkbank_test(ImportedSoundFontLoadsWhole ARGS check ${imported} CODE 0 STDOUT "all [0-9]+ items load")
  set_tests_properties(Mkbank.ImportsAGeneralMidiSoundFont PROPERTIES FIXTURES_SETUP imported_gm_bank LABELS importer)
  set_tests_properties(Mkbank.ImportedSoundFontLoadsWhole PROPERTIES FIXTURES_REQUIRED imported_gm_bank LABELS importer)
else()
  message(STATUS "${MEDIA_GM_SOUNDFONT} is absent (package timgm6mb-soundfont): the SoundFont import test is skipped")
endif()
mkbank_test(VersionNamesTheLibrary ARGS --version CODE 0 STDOUT "mkbank \\(mediastack\\) [0-9.]+, library ")
mkbank_test(CheckErrorsCarryTheProgramName ARGS check ${CMAKE_CURRENT_SOURCE_DIR}/CMakeLists.txt CODE 1
  STDERR "^mkbank: [^\n]*CMakeLists.txt: " ERROR_LINES 1)

# The transcripts in the bank guide, run as they stand: its figures (sizes, counts, notes) are
# what the tool prints today.
add_test(NAME Mkbank.GuideTranscriptsMatchTheTool
  COMMAND ${CMAKE_COMMAND} -DDOC=${PROJECT_SOURCE_DIR}/docs/banks.md -DTOOL=mkbank -DRUN=${mkbank_run}
          -DWORK=${CMAKE_CURRENT_BINARY_DIR}/doc-transcripts -P ${CMAKE_CURRENT_LIST_DIR}/doc_transcripts.cmake)
set_tests_properties(Mkbank.GuideTranscriptsMatchTheTool PROPERTIES TIMEOUT ${MEDIA_TEST_TIMEOUT} LABELS importer)
