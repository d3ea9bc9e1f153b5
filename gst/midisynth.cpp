// midisynth: the GStreamer element that plays a whole Standard MIDI File (audio/midi) or a stream of
// MIDI events with timestamps (audio/x-midi-event, as `midiparse` makes them) through the
// synthesizer into raw PCM. The plugin is called `mediastack`.
//
// File input is collected until the end of the stream and then played by a task on the source pad,
// which also serves seeks (by starting the song again and skipping to the target). Event input is
// played in the upstream thread: each buffer's timestamp becomes a number of output frames, the gap
// is rendered, then the buffer's messages are applied.
#include <dlfcn.h>
#include <gst/audio/audio.h>
#include <gst/gst.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mediahost/bank_cache.h"
#include "mediahost/decoder.h"
#include "mediahost/default_bank.h"
#include "mediahost/midi_bytes.h"
#include "mediahost/renderer.h"
#include "mediahost/source.h"

#ifndef MIDISYNTH_VERSION
#define MIDISYNTH_VERSION "unknown"
#endif
#ifndef MIDISYNTH_BUILD_DIR
#define MIDISYNTH_BUILD_DIR ""
#endif
#ifndef MIDISYNTH_BUILD_BANK
#define MIDISYNTH_BUILD_BANK ""
#endif
#ifndef MIDISYNTH_INSTALLED_BANK
#define MIDISYNTH_INSTALLED_BANK ""
#endif
#ifndef MIDISYNTH_INSTALLED_PLUGIN_DIR
#define MIDISYNTH_INSTALLED_PLUGIN_DIR ""
#endif
#ifndef MIDISYNTH_DATADIR_FROM_PLUGINDIR
#define MIDISYNTH_DATADIR_FROM_PLUGINDIR "../../share"
#endif

// GST_PLUGIN_DEFINE names the package of the plugin through this macro.
#define PACKAGE "mediastack"

GST_DEBUG_CATEGORY_STATIC(midisynth_debug);
#define GST_CAT_DEFAULT midisynth_debug

namespace {

constexpr gint kDefaultPolyphony = 32;
constexpr guint kDefaultLevel = 127;

// Event timing: a quarter note of one second divided into as many ticks as the output has frames
// per second, so one tick is exactly one frame (samples per tick 1.0) and a timestamp converts to
// ticks without drift.
constexpr uint32_t kEventTempo = 1000000;

// Batches (about a millisecond each) per decode call: buffers of about 100 ms for a file, 20 ms at
// most for events, which arrive live.
constexpr uint32_t kFileBatches = 100;
constexpr uint32_t kEventBatches = 20;

// The largest gap between events handed to the decoder at once, in frames (the event's tick).
constexpr uint64_t kMaxGap = 1u << 24;

// The largest MIDI file collected.
constexpr size_t kMaxSongBytes = 64u << 20;

enum class Mode { None, File, Events };

// Everything the element keeps between calls, apart from its properties. The file-playback members
// belong to the source pad's task (and to a seek while it holds the task's stream lock); the event
// members to the sink pad's streaming thread.
struct State {
  std::atomic<Mode> mode{Mode::None};  // also read by the application's seeks and queries
  mediahost::DecoderOptions options{};
  std::optional<mediahost::Source> bank;        // set when the element starts
  std::shared_ptr<mediahost::BankCache> cache;  // shares the bank between restarts
  std::unique_ptr<mediahost::Decoder> decoder;

  // File playback.
  std::vector<uint8_t> collected;
  std::shared_ptr<const mediahost::Bytes> song;
  std::string song_name;                // the upstream URI, for messages
  std::atomic<bool> song_ready{false};  // `song` is complete and playing: seeks may begin
  uint64_t skip_to = 0;                 // frames before this one are rendered but not pushed
  uint64_t stop_at = UINT64_MAX;        // frames from this one on are not rendered
  bool segment_pending = false;
  guint32 seek_seqnum = GST_SEQNUM_INVALID;

  // Event playback.
  mediahost::MidiByteParser parser;
  GstSegment in_segment{};
  uint64_t event_frame = 0;  // the MIDI time handed to the decoder, in frames from the origin
  bool warned = false;

  // Output.
  GstSegment segment{};
  GstClockTime origin = 0;  // the timestamp of frame 0
  uint64_t frames_out = 0;  // frames rendered, counted from the origin
  bool discont = true;
  std::atomic<GstClockTime> position{GST_CLOCK_TIME_NONE};
  std::atomic<GstClockTime> duration{GST_CLOCK_TIME_NONE};
};

}  // namespace

G_BEGIN_DECLS
#define GST_TYPE_MIDI_SYNTH (gst_midi_synth_get_type())
G_DECLARE_FINAL_TYPE(GstMidiSynth, gst_midi_synth, GST, MIDI_SYNTH, GstElement)
G_END_DECLS

struct _GstMidiSynth {
  GstElement parent;
  GstPad* sinkpad;
  GstPad* srcpad;
  // Properties, under the object lock; read when playback starts.
  gchar* bank;
  gint polyphony;
  gboolean reverb;
  gboolean chorus;
  guint left_level;
  guint right_level;
  State* state;
};

G_DEFINE_TYPE(GstMidiSynth, gst_midi_synth, GST_TYPE_ELEMENT)

namespace {

enum { PROP_0, PROP_BANK, PROP_POLYPHONY, PROP_REVERB, PROP_CHORUS, PROP_LEFT_LEVEL, PROP_RIGHT_LEVEL };

GstStaticPadTemplate sink_template = GST_STATIC_PAD_TEMPLATE(
    "sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS("audio/midi; audio/x-midi-event"));

GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE(
    "src", GST_PAD_SRC, GST_PAD_ALWAYS,
    GST_STATIC_CAPS("audio/x-raw, format = (string) { S16LE, U8 }, rate = (int) { 44100, 22050 }, "
                    "channels = (int) [ 1, 2 ], layout = (string) interleaved"));

// ---- The default bank -------------------------------------------------------------------------

// The built-in bank: the build tree's for the plugin built there; for an installed plugin, next to
// it, relative to it (<libdir>/gstreamer-1.0 -> <datadir>/mediastack), then in the configured prefix.
std::optional<mediahost::FoundBank> find_default_bank() {
  // The plugin's own directory; should the loader not tell, the one it is installed in.
  mediahost::DefaultBankPlaces places{.datadir_from_bindir = MIDISYNTH_DATADIR_FROM_PLUGINDIR,
                                      .installed = MIDISYNTH_INSTALLED_BANK,
                                      .build = MIDISYNTH_BUILD_BANK,
                                      .binary_dir = MIDISYNTH_INSTALLED_PLUGIN_DIR,
                                      .binary = "the plugin",
                                      .build_dir = MIDISYNTH_BUILD_DIR};
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&find_default_bank), &info) != 0 && info.dli_fname != nullptr) {
    places.binary_dir = std::filesystem::path(info.dli_fname).parent_path();
  }
  return mediahost::find_default_bank(places);
}

// ---- Helpers ---------------------------------------------------------------------------------

State& state_of(GstMidiSynth* self) { return *self->state; }

GstClockTime frame_time(const State& st, uint64_t frame) {
  return st.origin + gst_util_uint64_scale_int(frame, GST_SECOND, static_cast<gint>(st.options.sample_rate));
}

// Posts the error of a failed decoder call with words a user can act on; the details name the
// input by its upstream URI where one is known.
void post_decoder_error(GstMidiSynth* self, const std::exception& e) {
  if (const auto* d = dynamic_cast<const mediahost::DecoderError*>(&e)) {
    std::string detail = e.what();
    constexpr std::string_view kMemory = "<memory>";
    const std::string& name = state_of(self).song_name;
    if (!name.empty() && detail.starts_with(kMemory)) detail.replace(0, kMemory.size(), name);
    if (d->step() == mediahost::DecoderStep::Create) {
      GST_ELEMENT_ERROR(self, RESOURCE, OPEN_READ,
                        ("Cannot use the sound bank: %s.", mediahost::result_text(d->code(), d->step())),
                        ("%s", detail.c_str()));
    } else {
      GST_ELEMENT_ERROR(self, STREAM, DECODE,
                        ("Cannot play the MIDI input: %s.", mediahost::result_text(d->code(), d->step())),
                        ("%s", detail.c_str()));
    }
    return;
  }
  GST_ELEMENT_ERROR(self, STREAM, FAILED, ("Cannot play the MIDI input: %s.", e.what()), (nullptr));
}

// Chooses the output format with downstream: the library's own preference (16-bit stereo at
// 44100 Hz) wherever downstream leaves the choice open.
bool negotiate(GstMidiSynth* self) {
  State& st = state_of(self);
  GstCaps* templ = gst_pad_get_pad_template_caps(self->srcpad);
  GstCaps* caps = gst_pad_peer_query_caps(self->srcpad, templ);
  gst_caps_unref(templ);
  if (gst_caps_is_empty(caps)) {
    gst_caps_unref(caps);
    GST_ELEMENT_ERROR(self, CORE, NEGOTIATION, ("Downstream accepts none of the output formats."),
                      ("16-bit signed or 8-bit unsigned PCM at 22050 or 44100 Hz, mono or stereo"));
    return false;
  }
  caps = gst_caps_make_writable(gst_caps_truncate(caps));
  GstStructure* s = gst_caps_get_structure(caps, 0);
  gst_structure_fixate_field_string(s, "format", "S16LE");
  gst_structure_fixate_field_nearest_int(s, "rate", 44100);
  gst_structure_fixate_field_nearest_int(s, "channels", 2);
  caps = gst_caps_fixate(caps);
  s = gst_caps_get_structure(caps, 0);
  gint rate = 0, channels = 0;
  gst_structure_get_int(s, "rate", &rate);
  gst_structure_get_int(s, "channels", &channels);
  const gchar* format = gst_structure_get_string(s, "format");
  st.options.sample_rate = static_cast<uint32_t>(rate);
  st.options.channels = static_cast<uint32_t>(channels);
  st.options.bits = g_strcmp0(format, "U8") == 0 ? 8 : 16;
  GST_DEBUG_OBJECT(self, "output caps %" GST_PTR_FORMAT, caps);
  const bool ok = gst_pad_set_caps(self->srcpad, caps);
  gst_caps_unref(caps);
  if (!ok) GST_ELEMENT_ERROR(self, CORE, NEGOTIATION, ("Downstream refused the output format."), (nullptr));
  return ok;
}

// A new decoder with the negotiated format and the properties; false (with the error posted) when
// the bank cannot be used.
bool create_decoder(GstMidiSynth* self, uint32_t batches) {
  State& st = state_of(self);
  GST_OBJECT_LOCK(self);
  st.options.polyphony = self->polyphony;
  st.options.reverb = self->reverb;
  st.options.chorus = self->chorus;
  st.options.left_level = self->left_level;
  st.options.right_level = self->right_level;
  GST_OBJECT_UNLOCK(self);
  st.options.batches_per_call = batches;
  st.options.bank_stream = mediahost::StreamKind::Memory;
  st.options.song_stream = mediahost::StreamKind::Memory;
  st.decoder.reset();
  try {
    st.decoder = std::make_unique<mediahost::Decoder>(*st.bank, st.options, st.cache);
  } catch (const std::exception& e) {
    post_decoder_error(self, e);
    return false;
  }
  return true;
}

// Pushes decoded PCM (the library's encoding) that starts at output frame `frame`.
GstFlowReturn push_pcm(GstMidiSynth* self, std::span<const uint8_t> pcm, uint64_t frame) {
  State& st = state_of(self);
  const uint64_t frames = pcm.size() / st.decoder->frame_bytes();
  GstBuffer* buffer = gst_buffer_new_allocate(nullptr, pcm.size(), nullptr);
  GstMapInfo map;
  gst_buffer_map(buffer, &map, GST_MAP_WRITE);
  std::memcpy(map.data, pcm.data(), pcm.size());
  if (st.options.bits == 8) {  // the library's signed bytes as GStreamer's unsigned ones
    for (gsize i = 0; i < map.size; ++i) map.data[i] ^= 0x80;
  }
  gst_buffer_unmap(buffer, &map);
  const GstClockTime start = frame_time(st, frame), end = frame_time(st, frame + frames);
  GST_BUFFER_PTS(buffer) = start;
  GST_BUFFER_DURATION(buffer) = end - start;
  GST_BUFFER_OFFSET(buffer) = frame;
  GST_BUFFER_OFFSET_END(buffer) = frame + frames;
  if (st.discont) {
    GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DISCONT);
    st.discont = false;
  }
  st.position = end;
  return gst_pad_push(self->srcpad, buffer);
}

// ---- File playback ---------------------------------------------------------------------------

// A fresh decoder on the collected song, playing from its start.
bool open_file(GstMidiSynth* self) {
  State& st = state_of(self);
  if (!create_decoder(self, kFileBatches)) return false;
  try {
    st.decoder->open_song(mediahost::Source::bytes(st.song));
  } catch (const std::exception& e) {
    post_decoder_error(self, e);
    st.decoder.reset();
    return false;
  }
  st.frames_out = 0;
  st.discont = true;
  return true;
}

void file_loop(GstPad* pad) {
  auto* self = GST_MIDI_SYNTH(gst_pad_get_parent_element(pad));
  State& st = state_of(self);
  GstFlowReturn flow = GST_FLOW_OK;
  bool done = false;
  if (st.segment_pending) {
    GstEvent* event = gst_event_new_segment(&st.segment);
    if (st.seek_seqnum != GST_SEQNUM_INVALID) gst_event_set_seqnum(event, st.seek_seqnum);
    gst_pad_push_event(self->srcpad, event);
    st.segment_pending = false;
  }
  try {
    const std::span<const uint8_t> pcm = st.decoder->decode();
    const uint64_t first = st.frames_out;
    st.frames_out += pcm.size() / st.decoder->frame_bytes();
    const uint64_t begin = std::max(first, st.skip_to), end = std::min(st.frames_out, st.stop_at);
    if (begin < end) {
      const uint32_t fb = st.decoder->frame_bytes();
      flow = push_pcm(self, pcm.subspan((begin - first) * fb, (end - begin) * fb), begin);
    }
    done = st.decoder->finished() || st.frames_out >= st.stop_at;
  } catch (const std::exception& e) {
    post_decoder_error(self, e);
    flow = GST_FLOW_ERROR;
    done = true;
  }
  if (flow != GST_FLOW_OK) {
    GST_DEBUG_OBJECT(self, "pausing: %s", gst_flow_get_name(flow));
    gst_pad_pause_task(pad);
    if (flow == GST_FLOW_NOT_LINKED || flow < GST_FLOW_EOS) {
      if (flow != GST_FLOW_ERROR) GST_ELEMENT_FLOW_ERROR(self, flow);
      gst_pad_push_event(self->srcpad, gst_event_new_eos());
    } else if (flow == GST_FLOW_EOS) {
      gst_pad_push_event(self->srcpad, gst_event_new_eos());
    }
  } else if (done) {
    gst_pad_pause_task(pad);
    if (st.segment.flags & GST_SEGMENT_FLAG_SEGMENT) {
      const GstClockTime stop = frame_time(st, st.frames_out);
      gst_element_post_message(GST_ELEMENT(self),
                               gst_message_new_segment_done(GST_OBJECT(self), GST_FORMAT_TIME, stop));
      gst_pad_push_event(self->srcpad, gst_event_new_segment_done(GST_FORMAT_TIME, stop));
    } else {
      GstEvent* eos = gst_event_new_eos();
      if (st.seek_seqnum != GST_SEQNUM_INVALID) gst_event_set_seqnum(eos, st.seek_seqnum);
      gst_pad_push_event(self->srcpad, eos);
    }
  }
  gst_object_unref(self);
}

// The end of the file's bytes: play them.
void start_file(GstMidiSynth* self) {
  State& st = state_of(self);
  if (st.collected.empty()) {
    GST_ELEMENT_ERROR(self, STREAM, DECODE, ("The MIDI input is empty."),
                      ("the stream ended before any byte of a MIDI file arrived"));
    gst_pad_push_event(self->srcpad, gst_event_new_eos());
    return;
  }
  st.song = std::make_shared<const mediahost::Bytes>(std::move(st.collected));
  if (GstQuery* query = gst_query_new_uri(); gst_pad_peer_query(self->sinkpad, query)) {
    gchar* uri = nullptr;
    gst_query_parse_uri(query, &uri);
    st.song_name = uri != nullptr ? uri : "";
    g_free(uri);
    gst_query_unref(query);
  } else {
    gst_query_unref(query);
  }
  st.collected.clear();
  if (const auto seconds = mediahost::midi_file_seconds(*st.song)) {
    st.duration = static_cast<GstClockTime>(*seconds * GST_SECOND + 0.5);
  }
  if (!negotiate(self) || !open_file(self)) {
    gst_pad_push_event(self->srcpad, gst_event_new_eos());
    return;
  }
  gst_segment_init(&st.segment, GST_FORMAT_TIME);
  st.origin = 0;
  st.skip_to = 0;
  st.stop_at = UINT64_MAX;
  st.segment_pending = true;
  st.song_ready = true;
  gst_pad_start_task(self->srcpad, reinterpret_cast<GstTaskFunction>(file_loop), self->srcpad, nullptr);
}

// A flushing seek in a file: the song starts again and is rendered up to the target without being
// pushed (MIDI time can only be reached by playing through it).
gboolean seek_file(GstMidiSynth* self, GstEvent* event) {
  State& st = state_of(self);
  gdouble rate;
  GstFormat format;
  GstSeekFlags flags;
  GstSeekType start_type, stop_type;
  gint64 start, stop;
  gst_event_parse_seek(event, &rate, &format, &flags, &start_type, &start, &stop_type, &stop);
  if (format != GST_FORMAT_TIME || rate != 1.0 || !(flags & GST_SEEK_FLAG_FLUSH) || !st.song_ready) {
    GST_DEBUG_OBJECT(self,
                     "refusing a seek that is not a forward flushing seek in time, or before the song is in");
    return FALSE;
  }
  const guint32 seqnum = gst_event_get_seqnum(event);
  GstEvent* flush_start = gst_event_new_flush_start();
  gst_event_set_seqnum(flush_start, seqnum);
  gst_pad_push_event(self->srcpad, flush_start);
  gst_pad_pause_task(self->srcpad);

  GST_PAD_STREAM_LOCK(self->srcpad);
  GstEvent* flush_stop = gst_event_new_flush_stop(TRUE);
  gst_event_set_seqnum(flush_stop, seqnum);
  gst_pad_push_event(self->srcpad, flush_stop);
  gst_segment_do_seek(&st.segment, rate, format, flags, start_type, static_cast<guint64>(start), stop_type,
                      static_cast<guint64>(stop), nullptr);
  const gint sample_rate = static_cast<gint>(st.options.sample_rate);
  bool ok = open_file(self);
  if (ok) {
    st.skip_to = gst_util_uint64_scale_int_ceil(st.segment.start, sample_rate, GST_SECOND);
    st.stop_at = GST_CLOCK_TIME_IS_VALID(st.segment.stop)
                     ? gst_util_uint64_scale_int_ceil(st.segment.stop, sample_rate, GST_SECOND)
                     : UINT64_MAX;
    st.segment_pending = true;
    st.seek_seqnum = seqnum;
    st.position = st.segment.start;
    gst_pad_start_task(self->srcpad, reinterpret_cast<GstTaskFunction>(file_loop), self->srcpad, nullptr);
  } else {
    gst_pad_push_event(self->srcpad, gst_event_new_eos());
  }
  GST_PAD_STREAM_UNLOCK(self->srcpad);
  return ok;
}

// ---- Event playback --------------------------------------------------------------------------

// Hands one event to the decoder and pushes what it renders.
GstFlowReturn send_event(GstMidiSynth* self, const MidiEvent& event) {
  State& st = state_of(self);
  GstFlowReturn flow = GST_FLOW_OK;
  try {
    st.decoder->send(event, [&](std::span<const uint8_t> pcm) {
      const uint64_t frame = st.frames_out;
      st.frames_out += pcm.size() / st.decoder->frame_bytes();
      if (flow == GST_FLOW_OK) flow = push_pcm(self, pcm, frame);
    });
  } catch (const std::exception& e) {
    post_decoder_error(self, e);
    return GST_FLOW_ERROR;
  }
  return flow;
}

// Renders MIDI time up to output frame `target` (an empty event whose tick is the gap).
GstFlowReturn advance_to(GstMidiSynth* self, uint64_t target) {
  State& st = state_of(self);
  while (st.event_frame < target) {
    MidiEvent gap{};
    gap.tick = static_cast<uint32_t>(std::min(target - st.event_frame, kMaxGap));
    st.event_frame += gap.tick;
    const GstFlowReturn flow = send_event(self, gap);
    if (flow != GST_FLOW_OK) return flow;
  }
  return GST_FLOW_OK;
}

uint64_t frames_at(const State& st, GstClockTime time) {
  if (!GST_CLOCK_TIME_IS_VALID(time) || time <= st.origin) return 0;
  return gst_util_uint64_scale_int(time - st.origin, static_cast<gint>(st.options.sample_rate), GST_SECOND);
}

// A fresh decoder in event mode at time 0, in the negotiated format: nothing sounds on.
bool restart_events(GstMidiSynth* self) {
  State& st = state_of(self);
  if (!create_decoder(self, kEventBatches)) return false;
  try {
    st.decoder->start_events(st.options.sample_rate, kEventTempo);
  } catch (const std::exception& e) {
    post_decoder_error(self, e);
    st.decoder.reset();
    return false;
  }
  st.parser = {};
  st.event_frame = 0;
  st.frames_out = 0;
  st.discont = true;
  return true;
}

GstFlowReturn chain_events(GstMidiSynth* self, GstBuffer* buffer) {
  State& st = state_of(self);
  if (!st.decoder) {
    gst_buffer_unref(buffer);
    return GST_FLOW_NOT_NEGOTIATED;
  }
  GstFlowReturn flow = GST_FLOW_OK;
  if (GST_BUFFER_PTS_IS_VALID(buffer)) {
    // Time never runs back: a late event is applied now.
    flow = advance_to(self, frames_at(st, GST_BUFFER_PTS(buffer)));
  }
  std::vector<MidiEvent> events;
  const uint64_t dropped_before = st.parser.dropped();
  GstMapInfo map;
  if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
    st.parser.feed({map.data, map.size}, [&](const MidiEvent& e) { events.push_back(e); });
    gst_buffer_unmap(buffer, &map);
  }
  gst_buffer_unref(buffer);
  const uint64_t dropped = st.parser.dropped() - dropped_before;
  if (dropped != 0 && !st.warned) {
    st.warned = true;
    GST_ELEMENT_WARNING(self, STREAM, DECODE, ("Damaged MIDI events were passed over."),
                        ("%" G_GUINT64_FORMAT " bytes that belong to no complete channel message",
                         static_cast<guint64>(dropped)));
  }
  for (const MidiEvent& e : events) {
    if (flow != GST_FLOW_OK) break;
    flow = send_event(self, e);
  }
  return flow;
}

// The end of the events: MIDI time runs on to the end of the upstream segment (the song's length,
// for `midiparse`), as a file plays to its last end of track.
GstFlowReturn finish_events(GstMidiSynth* self) {
  State& st = state_of(self);
  if (!st.decoder) return GST_FLOW_OK;
  const GstSegment& in = st.in_segment;
  GstClockTime end = GST_CLOCK_TIME_NONE;
  if (in.format == GST_FORMAT_TIME && GST_CLOCK_TIME_IS_VALID(in.duration)) end = in.start + in.duration;
  if (in.format == GST_FORMAT_TIME && GST_CLOCK_TIME_IS_VALID(in.stop)) {
    end = GST_CLOCK_TIME_IS_VALID(end) ? std::min(end, in.stop) : in.stop;
  }
  return GST_CLOCK_TIME_IS_VALID(end) ? advance_to(self, frames_at(st, end)) : GST_FLOW_OK;
}

// ---- Pads ------------------------------------------------------------------------------------

GstFlowReturn sink_chain(GstPad*, GstObject* parent, GstBuffer* buffer) {
  auto* self = GST_MIDI_SYNTH(parent);
  State& st = state_of(self);
  if (st.mode == Mode::Events) return chain_events(self, buffer);
  st.mode = Mode::File;  // bytes without caps (from filesrc) are taken for a file
  const gsize size = gst_buffer_get_size(buffer);
  if (st.collected.size() + size > kMaxSongBytes) {
    gst_buffer_unref(buffer);
    GST_ELEMENT_ERROR(self, STREAM, DECODE, ("The MIDI file is too large."),
                      ("more than %zu bytes", kMaxSongBytes));
    return GST_FLOW_ERROR;
  }
  const size_t at = st.collected.size();
  st.collected.resize(at + size);
  gst_buffer_extract(buffer, 0, st.collected.data() + at, size);
  gst_buffer_unref(buffer);
  return GST_FLOW_OK;
}

gboolean sink_event(GstPad* pad, GstObject* parent, GstEvent* event) {
  auto* self = GST_MIDI_SYNTH(parent);
  State& st = state_of(self);
  switch (GST_EVENT_TYPE(event)) {
    case GST_EVENT_CAPS: {
      GstCaps* caps;
      gst_event_parse_caps(event, &caps);
      const bool events = gst_structure_has_name(gst_caps_get_structure(caps, 0), "audio/x-midi-event");
      gst_event_unref(event);
      if (st.mode != Mode::None) return TRUE;  // the output stays as it was negotiated
      st.mode = events ? Mode::Events : Mode::File;
      return events ? negotiate(self) && restart_events(self) : TRUE;
    }
    case GST_EVENT_SEGMENT:
      if (st.mode != Mode::Events) {  // file playback has a segment of its own
        gst_event_unref(event);
        return TRUE;
      }
      gst_event_copy_segment(event, &st.in_segment);
      if (st.in_segment.format != GST_FORMAT_TIME) {
        gst_event_unref(event);
        GST_ELEMENT_ERROR(self, STREAM, FORMAT, ("MIDI events need a segment in time."), (nullptr));
        return FALSE;
      }
      st.origin = st.in_segment.start;
      st.event_frame = 0;
      st.frames_out = 0;
      st.discont = true;
      return gst_pad_push_event(self->srcpad, event);
    case GST_EVENT_EOS:
      if (st.mode != Mode::Events) {
        gst_event_unref(event);
        start_file(self);
        return TRUE;
      }
      finish_events(self);
      return gst_pad_push_event(self->srcpad, event);
    case GST_EVENT_FLUSH_START: {
      const gboolean res = gst_pad_event_default(pad, parent, event);
      if (st.mode == Mode::File) gst_pad_pause_task(self->srcpad);
      return res;
    }
    case GST_EVENT_FLUSH_STOP:
      // Upstream starts again: whatever was collected or sounding goes.
      if (st.mode == Mode::File) {
        st.collected.clear();
      } else if (st.mode == Mode::Events && st.decoder && !restart_events(self)) {
        gst_event_unref(event);
        return FALSE;
      }
      return gst_pad_event_default(pad, parent, event);
    default:
      return gst_pad_event_default(pad, parent, event);
  }
}

gboolean src_event(GstPad* pad, GstObject* parent, GstEvent* event) {
  auto* self = GST_MIDI_SYNTH(parent);
  if (GST_EVENT_TYPE(event) == GST_EVENT_SEEK && state_of(self).mode == Mode::File) {
    const gboolean res = seek_file(self, event);
    gst_event_unref(event);
    return res;
  }
  return gst_pad_event_default(pad, parent, event);
}

gboolean src_query(GstPad* pad, GstObject* parent, GstQuery* query) {
  auto* self = GST_MIDI_SYNTH(parent);
  State& st = state_of(self);
  switch (GST_QUERY_TYPE(query)) {
    case GST_QUERY_POSITION: {
      GstFormat format;
      gst_query_parse_position(query, &format, nullptr);
      const GstClockTime position = st.position;
      if (format != GST_FORMAT_TIME || !GST_CLOCK_TIME_IS_VALID(position)) break;
      gst_query_set_position(query, GST_FORMAT_TIME, static_cast<gint64>(position));
      return TRUE;
    }
    case GST_QUERY_DURATION: {
      if (st.mode != Mode::File) break;  // events: upstream knows
      GstFormat format;
      gst_query_parse_duration(query, &format, nullptr);
      const GstClockTime duration = st.duration;
      if (format != GST_FORMAT_TIME || !GST_CLOCK_TIME_IS_VALID(duration)) return FALSE;
      gst_query_set_duration(query, GST_FORMAT_TIME, static_cast<gint64>(duration));
      return TRUE;
    }
    case GST_QUERY_SEEKING: {
      if (st.mode != Mode::File) break;
      GstFormat format;
      gst_query_parse_seeking(query, &format, nullptr, nullptr, nullptr);
      const GstClockTime duration = st.duration;
      gst_query_set_seeking(query, format, format == GST_FORMAT_TIME && st.song_ready, 0,
                            GST_CLOCK_TIME_IS_VALID(duration) ? static_cast<gint64>(duration) : -1);
      return TRUE;
    }
    default:
      break;
  }
  return gst_pad_query_default(pad, parent, query);
}

gboolean src_activate_mode(GstPad* pad, GstObject*, GstPadMode mode, gboolean active) {
  if (mode != GST_PAD_MODE_PUSH) return FALSE;
  return active ? TRUE : gst_pad_stop_task(pad);
}

// ---- Element ---------------------------------------------------------------------------------

void reset(State& st) {
  st.decoder.reset();
  st.mode = Mode::None;
  st.collected.clear();
  st.song.reset();
  st.song_name.clear();
  st.song_ready = false;
  st.parser = {};
  st.warned = false;
  st.seek_seqnum = GST_SEQNUM_INVALID;
  gst_segment_init(&st.in_segment, GST_FORMAT_UNDEFINED);
  gst_segment_init(&st.segment, GST_FORMAT_TIME);
  st.origin = 0;
  st.frames_out = 0;
  st.event_frame = 0;
  st.position = GST_CLOCK_TIME_NONE;
  st.duration = GST_CLOCK_TIME_NONE;
}

// The bank named by the property, or the built-in one; false with the error posted.
bool prepare_bank(GstMidiSynth* self) {
  State& st = state_of(self);
  GST_OBJECT_LOCK(self);
  const std::string named = self->bank != nullptr ? self->bank : "";
  GST_OBJECT_UNLOCK(self);
  std::filesystem::path path = named;
  if (named.empty()) {
    const auto found = find_default_bank();
    if (!found) {
      GST_ELEMENT_ERROR(
          self, RESOURCE, NOT_FOUND, ("The built-in sound bank is not installed."),
          ("looked for default.bank in %s and %s", MIDISYNTH_INSTALLED_BANK, MIDISYNTH_BUILD_BANK));
      return false;
    }
    path = found->path;
    GST_DEBUG_OBJECT(self, "the built-in bank, found %s", found->where.c_str());
  }
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) {
    GST_ELEMENT_ERROR(self, RESOURCE, NOT_FOUND, ("Sound bank \"%s\" not found.", path.c_str()),
                      ("not a regular file"));
    return false;
  }
  GST_DEBUG_OBJECT(self, "sound bank %s", path.c_str());
  if (!st.bank || st.bank->path() != path) {
    st.bank = mediahost::Source::file(path);
    st.cache = std::make_shared<mediahost::BankCache>();
  }
  return true;
}

GstStateChangeReturn change_state(GstElement* element, GstStateChange transition) {
  auto* self = GST_MIDI_SYNTH(element);
  if (transition == GST_STATE_CHANGE_READY_TO_PAUSED) {
    reset(state_of(self));
    if (!prepare_bank(self)) return GST_STATE_CHANGE_FAILURE;
  }
  const GstStateChangeReturn ret =
      GST_ELEMENT_CLASS(gst_midi_synth_parent_class)->change_state(element, transition);
  if (transition == GST_STATE_CHANGE_PAUSED_TO_READY) reset(state_of(self));
  return ret;
}

void set_property(GObject* object, guint id, const GValue* value, GParamSpec* pspec) {
  auto* self = GST_MIDI_SYNTH(object);
  GST_OBJECT_LOCK(self);
  switch (id) {
    case PROP_BANK:
      g_free(self->bank);
      self->bank = g_value_dup_string(value);
      break;
    case PROP_POLYPHONY:
      self->polyphony = g_value_get_int(value);
      break;
    case PROP_REVERB:
      self->reverb = g_value_get_boolean(value);
      break;
    case PROP_CHORUS:
      self->chorus = g_value_get_boolean(value);
      break;
    case PROP_LEFT_LEVEL:
      self->left_level = g_value_get_uint(value);
      break;
    case PROP_RIGHT_LEVEL:
      self->right_level = g_value_get_uint(value);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
      break;
  }
  GST_OBJECT_UNLOCK(self);
}

void get_property(GObject* object, guint id, GValue* value, GParamSpec* pspec) {
  auto* self = GST_MIDI_SYNTH(object);
  GST_OBJECT_LOCK(self);
  switch (id) {
    case PROP_BANK:
      g_value_set_string(value, self->bank);
      break;
    case PROP_POLYPHONY:
      g_value_set_int(value, self->polyphony);
      break;
    case PROP_REVERB:
      g_value_set_boolean(value, self->reverb);
      break;
    case PROP_CHORUS:
      g_value_set_boolean(value, self->chorus);
      break;
    case PROP_LEFT_LEVEL:
      g_value_set_uint(value, self->left_level);
      break;
    case PROP_RIGHT_LEVEL:
      g_value_set_uint(value, self->right_level);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
      break;
  }
  GST_OBJECT_UNLOCK(self);
}

void finalize(GObject* object) {
  auto* self = GST_MIDI_SYNTH(object);
  delete self->state;
  g_free(self->bank);
  G_OBJECT_CLASS(gst_midi_synth_parent_class)->finalize(object);
}

}  // namespace

static void gst_midi_synth_class_init(GstMidiSynthClass* klass) {
  GObjectClass* object_class = G_OBJECT_CLASS(klass);
  GstElementClass* element_class = GST_ELEMENT_CLASS(klass);
  object_class->set_property = set_property;
  object_class->get_property = get_property;
  object_class->finalize = finalize;
  constexpr auto flags =
      static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_READY);
  g_object_class_install_property(
      object_class, PROP_BANK,
      g_param_spec_string("bank", "Sound bank",
                          "Sound bank file (made with mkbank); unset: the built-in bank, "
                          "<prefix>/share/mediastack/default.bank",
                          nullptr, flags));
  g_object_class_install_property(
      object_class, PROP_POLYPHONY,
      g_param_spec_int("polyphony", "Polyphony", "Notes that can sound at once (each may use two voices)", 24,
                       64, kDefaultPolyphony, flags));
  g_object_class_install_property(
      object_class, PROP_REVERB,
      g_param_spec_boolean("reverb", "Reverb", "Switch the reverb on (the channels' reverb sends feed it)",
                           FALSE, flags));
  g_object_class_install_property(
      object_class, PROP_CHORUS,
      g_param_spec_boolean("chorus", "Chorus", "Switch the chorus on (the channels' chorus sends feed it)",
                           FALSE, flags));
  g_object_class_install_property(
      object_class, PROP_LEFT_LEVEL,
      g_param_spec_uint("left-level", "Left level", "Master level of the left side, 0 (silent) to 127 (full)",
                        0, 127, kDefaultLevel, flags));
  g_object_class_install_property(
      object_class, PROP_RIGHT_LEVEL,
      g_param_spec_uint("right-level", "Right level",
                        "Master level of the right side, 0 (silent) to 127 (full)", 0, 127, kDefaultLevel,
                        flags));

  gst_element_class_add_static_pad_template(element_class, &sink_template);
  gst_element_class_add_static_pad_template(element_class, &src_template);
  gst_element_class_set_static_metadata(
      element_class, "MIDI synthesizer", "Codec/Decoder/Audio",
      "Plays Standard MIDI Files and MIDI events through the wavetable synthesizer", "mediastack developers");
  element_class->change_state = change_state;
  GST_DEBUG_CATEGORY_INIT(midisynth_debug, "midisynth", 0, "MIDI synthesizer");
}

static void gst_midi_synth_init(GstMidiSynth* self) {
  self->state = new State();
  self->polyphony = kDefaultPolyphony;
  self->left_level = kDefaultLevel;
  self->right_level = kDefaultLevel;
  self->sinkpad = gst_pad_new_from_static_template(&sink_template, "sink");
  gst_pad_set_chain_function(self->sinkpad, sink_chain);
  gst_pad_set_event_function(self->sinkpad, sink_event);
  gst_element_add_pad(GST_ELEMENT(self), self->sinkpad);
  self->srcpad = gst_pad_new_from_static_template(&src_template, "src");
  gst_pad_set_event_function(self->srcpad, src_event);
  gst_pad_set_query_function(self->srcpad, src_query);
  gst_pad_set_activatemode_function(self->srcpad, src_activate_mode);
  gst_pad_use_fixed_caps(self->srcpad);
  gst_element_add_pad(GST_ELEMENT(self), self->srcpad);
  reset(*self->state);
}

static gboolean plugin_init(GstPlugin* plugin) {
  return gst_element_register(plugin, "midisynth", GST_RANK_SECONDARY, GST_TYPE_MIDI_SYNTH);
}

GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, mediastack,
                  "Wavetable MIDI synthesis of the mediastack libraries", plugin_init, MIDISYNTH_VERSION,
                  "Proprietary", PACKAGE, "Unknown package origin")
