'use strict';
// Reads back the clock stamp that the benchmarks paint into the top left corner of every frame:
// the sender's wall clock (ms, low `bits` bits) as a row of black/white blocks of `block` pixels
// at `sentWidth`, most significant bit first, with the complement in the row below. A block pair
// that is not clearly one black and one white means the stamp did not survive and the frame is
// not counted. The bench viewer loads this file; the product benchmark injects it into the
// product's viewer page, whose picture arrives scaled: the blocks scale with it.
function makeStampReader(video, {bits, block, sentWidth}) {
  const canvas = document.createElement('canvas');
  const context = canvas.getContext('2d', {willReadFrequently: true});

  // The stamp of the frame the video element shows now, or null.
  function read() {
    const scaled = block * video.videoWidth / sentWidth;
    const width = Math.ceil(bits * scaled);
    const height = Math.ceil(2 * scaled);
    if (canvas.width !== width || canvas.height !== height) {
      canvas.width = width;
      canvas.height = height;
    }
    context.drawImage(video, 0, 0, width, height, 0, 0, width, height);
    const pixels = context.getImageData(0, 0, width, height).data;
    const luma = (x, y) => {
      const at = (Math.floor(y) * width + Math.floor(x)) * 4;
      return (pixels[at] + pixels[at + 1] + pixels[at + 2]) / 3;
    };
    let value = 0;
    for (let bit = 0; bit < bits; ++bit) {
      const x = (bit + 0.5) * scaled;
      const top = luma(x, 0.5 * scaled);
      const bottom = luma(x, 1.5 * scaled);
      if (Math.abs(top - bottom) < 96) return null;
      value = value * 2 + (top > bottom ? 1 : 0);
    }
    return value;
  }

  // Milliseconds from the stamp to `time` (wall clock), modulo 2^bits.
  function since(stamp, time) {
    const modulus = 2 ** bits;
    return ((time % modulus) - stamp + modulus) % modulus;
  }

  return {read, since};
}
