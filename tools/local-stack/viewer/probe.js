'use strict';
// The page's hooks for the session end-to-end test and benchmark, on only when the page is
// opened with probe=1. The page then tells the test what it sees through the signalling socket,
// as {"type":"viewer_report", event, ...}:
//   channel_open     the control channel opened;
//   channel          a message that arrived on the control channel (as JSON, under "message");
//   frame            the first decoded frame of a connection and every change of its size
//                    (run, width, height, at = wall clock in ms);
//   sample           the answer to a "sample" command: average colours of regions of the frame;
//   moves_done       a "moves" command has sent everything;
//   host_ended       the host ended the session with a reason ("shown": what the page says);
//   peer_left        the host left; the next offer starts a new run;
//   error            something failed in the page.
// Commands come as {"type":"viewer_command", ...} with one of:
//   send: {...}      sent as JSON text on the control channel;
//   signal: {...}    sent as JSON text on the signalling socket (e.g. {"type":"bye"});
//   sample: {id, regions: [{x, y, w, h}]}   regions in fractions of the picture;
//   moves: {count, intervalMs, x0, y0, stepX, stepY, columns}   mouse-move events at fractions
//          x0 + (i % columns) * stepX, y0 + floor(i / columns) * stepY, each carrying its index
//          ("seq") and the wall clock in ms when it was sent ("sentAt").
// `viewer` gives: signal(message), channel(), video, run().
function makeProbe(viewer) {
  const canvas = document.getElementById('readback');
  const context = canvas.getContext('2d', {willReadFrequently: true});
  const video = viewer.video;
  let lastSize = '';

  const wallClock = () => performance.timeOrigin + performance.now();

  function report(event, fields) {
    viewer.signal({type: 'viewer_report', event, ...fields});
  }

  function watchFrames(myRun) {
    const onFrame = (now, metadata) => {
      if (myRun !== viewer.run()) return;
      const size = metadata.width + 'x' + metadata.height;
      if (size !== lastSize) {
        lastSize = size;
        report('frame', {run: myRun, width: metadata.width, height: metadata.height,
                         at: performance.timeOrigin + now});
      }
      video.requestVideoFrameCallback(onFrame);
    };
    video.requestVideoFrameCallback(onFrame);
  }

  function sample(command) {
    const width = video.videoWidth;
    const height = video.videoHeight;
    if (!width || !height) {
      report('sample', {id: command.id, width, height, colours: []});
      return;
    }
    canvas.width = width;
    canvas.height = height;
    context.drawImage(video, 0, 0, width, height);
    const colours = (command.regions || []).map(region => {
      const x = Math.max(0, Math.floor(region.x * width));
      const y = Math.max(0, Math.floor(region.y * height));
      const w = Math.max(1, Math.min(width - x, Math.floor(region.w * width)));
      const h = Math.max(1, Math.min(height - y, Math.floor(region.h * height)));
      const pixels = context.getImageData(x, y, w, h).data;
      const sum = [0, 0, 0];
      for (let at = 0; at < pixels.length; at += 4) {
        sum[0] += pixels[at];
        sum[1] += pixels[at + 1];
        sum[2] += pixels[at + 2];
      }
      const count = pixels.length / 4;
      return sum.map(total => Math.round(total / count));
    });
    report('sample', {id: command.id, width, height, colours});
  }

  function moves(command) {
    let index = 0;
    const timer = setInterval(() => {
      const channel = viewer.channel();
      if (!channel || channel.readyState !== 'open' || index >= command.count) {
        clearInterval(timer);
        report('moves_done', {sent: index});
        return;
      }
      const column = index % command.columns;
      const row = Math.floor(index / command.columns);
      channel.send(JSON.stringify({type: 'mouse-move', x: command.x0 + column * command.stepX,
                                   y: command.y0 + row * command.stepY, seq: index, sentAt: wallClock()}));
      ++index;
    }, command.intervalMs);
  }

  function obey(command) {
    if (command.send) {
      const channel = viewer.channel();
      if (!channel || channel.readyState !== 'open') {
        report('error', {message: 'control channel not open for ' + JSON.stringify(command.send)});
        return;
      }
      channel.send(JSON.stringify(command.send));
    } else if (command.signal) {
      viewer.signal(command.signal);
    } else if (command.sample) {
      sample(command.sample);
    } else if (command.moves) {
      moves(command.moves);
    }
  }

  return {report, watchFrames, obey, reset: () => { lastSize = ''; }};
}
