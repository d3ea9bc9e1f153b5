/* Links every installed library and calls into the ones that need no device. */
#include <blockpool.h>
#include <g711.h>
#include <hollow.h>
#include <midi_decoder.h>
#include <stdio.h>

int main(void) {
  short pcm[2] = {0, -1};
  unsigned char codes[2];
  if (__emptylib() != 0) return 1;
  if (Encode_G711(pcm, 2, 1, codes) != 0 || codes[0] != 0xFF || codes[1] != 0x7F) return 2;
  puts("consumer ok");
  return 0;
}
