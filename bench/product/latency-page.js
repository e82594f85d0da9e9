'use strict';
// The product latency benchmark's eyes and hands in the product's viewer page, injected through
// DevTools after bench/webrtc/stamp-reader.js; the page itself knows nothing of it. Times are
// wall clock in ms (performance.timeOrigin + performance.now()), the clock the host side reads.
//   (at once)       the Connect click's time, and the page's peer connection's set-up timeline;
//   watch(layout)   from now on, every frame the video element presents: the first one's time,
//                   its size, and the painted stamp read back (glass-to-glass, and the part
//                   until the frame's last packet arrived);
//   take()          the latencies gathered since the last take, and the counters;
//   moves(n, ms)    n mouse moves dispatched on the video element, one every `ms`, each on a page
//                   pixel of its own in the lower part of the picture, for the page's own
//                   handlers to send; keys(n, ms) the same with key presses (a to z, each
//                   released at once) on the stage. Both record in state.sent when each was
//                   dispatched and what should arrive (where, in fractions of the picture, or
//                   which letter), and set state.done once all are out.
window.productLatency = (() => {
  const video = document.getElementById('screen');
  const stage = document.getElementById('stage');
  const wallClock = () => performance.timeOrigin + performance.now();
  const state = {clickedAt: 0, firstFrameAt: 0, timeline: {}, width: 0, height: 0, frames: 0, unread: 0,
                 latencies: [], received: [], sent: [], done: false};
  let stamps = null;

  // The page's peer connection, watched from outside: when the offer reached the page, the answer
  // was set, ICE and DTLS connected, and which kinds of local candidates the page gathered.
  const NativePeerConnection = window.RTCPeerConnection;
  window.RTCPeerConnection = function (...args) {
    const pc = new NativePeerConnection(...args);
    const timeline = state.timeline = {candidates: {}};
    const mark = name => { if (timeline[name] === undefined) timeline[name] = wallClock(); };
    const setRemote = pc.setRemoteDescription.bind(pc);
    pc.setRemoteDescription = description => { mark('offerReceived'); return setRemote(description); };
    const setLocal = pc.setLocalDescription.bind(pc);
    pc.setLocalDescription = description => setLocal(description).then(() => mark('answerSent'));
    pc.addEventListener('iceconnectionstatechange', () => {
      if (pc.iceConnectionState === 'connected') mark('iceConnected');
    });
    pc.addEventListener('connectionstatechange', () => { if (pc.connectionState === 'connected') mark('connected'); });
    pc.addEventListener('track', () => mark('track'));
    pc.addEventListener('icecandidate', event => {
      if (!event.candidate || !event.candidate.candidate) return;
      const kind = event.candidate.address && event.candidate.address.endsWith('.local') ? 'mdns' : event.candidate.type;
      timeline.candidates[kind] = (timeline.candidates[kind] || 0) + 1;
    });
    return pc;
  };
  window.RTCPeerConnection.prototype = NativePeerConnection.prototype;

  // Capturing, so it runs before the page's own submit handler starts the invitation.
  document.getElementById('connect').addEventListener('click', () => { state.clickedAt = wallClock(); }, true);

  // Date.now() as the bench viewer takes it, to compare with the same reading there.
  function onFrame(now, metadata) {
    const at = Date.now();
    if (!state.firstFrameAt) {
      state.firstFrameAt = wallClock();
      // When its last packet arrived: what is left is the page's jitter buffer, decoder and
      // compositor.
      if (metadata.receiveTime !== undefined && state.timeline)
        state.timeline.firstFrameReceived = performance.timeOrigin + metadata.receiveTime;
    }
    state.width = metadata.width;
    state.height = metadata.height;
    ++state.frames;
    const stamp = stamps ? stamps.read() : null;
    if (stamp === null) {
      ++state.unread;
    } else {
      state.latencies.push(stamps.since(stamp, at));
      if (metadata.receiveTime !== undefined)
        state.received.push(stamps.since(stamp, at - (now - metadata.receiveTime)));
    }
    video.requestVideoFrameCallback(onFrame);
  }

  function watch(layout) {
    stamps = makeStampReader(video, layout);
    video.requestVideoFrameCallback(onFrame);
  }

  function take() {
    return {clickedAt: state.clickedAt, firstFrameAt: state.firstFrameAt, timeline: state.timeline, width: state.width,
            height: state.height, frames: state.frames, unread: state.unread, at: wallClock(),
            decoded: video.getVideoPlaybackQuality().totalVideoFrames,
            latencies: state.latencies.splice(0), received: state.received.splice(0)};
  }

  // Where the picture sits in the element (scaled to fit, letterboxed), as the page maps input.
  function pictureBox() {
    const rect = video.getBoundingClientRect();
    const scale = Math.min(rect.width / video.videoWidth, rect.height / video.videoHeight);
    const width = video.videoWidth * scale;
    const height = video.videoHeight * scale;
    return {left: rect.left + (rect.width - width) / 2, top: rect.top + (rect.height - height) / 2, width, height};
  }

  // Calls step(index) every `intervalMs`, `count` times; what each call returns goes to state.sent.
  function every(count, intervalMs, step) {
    state.sent = [];
    state.done = false;
    let index = 0;
    const timer = setInterval(() => {
      if (index >= count) {
        clearInterval(timer);
        state.done = true;
        return;
      }
      state.sent.push(step(index++));
    }, intervalMs);
  }

  function moves(count, intervalMs) {
    const box = pictureBox();
    const left = Math.ceil(box.left + 0.05 * box.width);
    const top = Math.ceil(box.top + 0.6 * box.height);
    const columns = Math.max(1, Math.floor(0.9 * box.width));
    every(count, intervalMs, index => {
      const clientX = left + index % columns;
      const clientY = top + Math.floor(index / columns);
      const sentAt = wallClock();
      video.dispatchEvent(new MouseEvent('mousemove', {clientX, clientY, bubbles: true}));
      return {sentAt, x: (clientX - box.left) / box.width, y: (clientY - box.top) / box.height};
    });
  }

  function keys(count, intervalMs) {
    every(count, intervalMs, index => {
      const letter = String.fromCharCode(97 + index % 26);
      const init = {code: 'Key' + letter.toUpperCase(), key: letter, bubbles: true, cancelable: true};
      const sentAt = wallClock();
      stage.dispatchEvent(new KeyboardEvent('keydown', init));
      stage.dispatchEvent(new KeyboardEvent('keyup', init));
      return {sentAt, text: letter};
    });
  }

  return {watch, take, moves, keys, state};
})();
true;
