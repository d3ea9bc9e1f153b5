# gst-inspect-1.0 midisynth: the element is found and every property is shown with its description.
execute_process(COMMAND ${INSPECT} midisynth OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "gst-inspect-1.0 midisynth failed (${rc}):\n${out}${err}")
endif()
foreach(expected
    "bank +: Sound bank file"
    "polyphony +: Notes that can sound at once"
    "reverb +: Switch the reverb on"
    "chorus +: Switch the chorus on"
    "left-level +: Master level of the left side"
    "right-level +: Master level of the right side"
    "audio/x-midi-event"
    "format: { \\(string\\)S16LE, \\(string\\)U8 }")
  if(NOT out MATCHES "${expected}")
    message(FATAL_ERROR "gst-inspect-1.0 midisynth shows no '${expected}':\n${out}")
  endif()
endforeach()
