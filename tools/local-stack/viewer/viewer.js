'use strict';
// The viewer. Served by the local stack, it asks the stack to invite the device with the pairing
// code that was entered (POST /local/invite) and joins that session's signalling as the "client".
// Opened with port, session and token in the query (a test's own relay, or a file), it joins that
// session directly. The host makes the offer and opens the "vono-input" control channel; the page
// answers, shows the video and sends mouse, wheel and keyboard from it.
(() => {
  const params = new URLSearchParams(location.search);
  const $ = id => document.getElementById(id);
  const video = $('screen');
  const stage = $('stage');

  const ReplacedCloseCode = 4409; // the stack gave the device to another viewer

  let socket = null;
  let pc = null;
  let channel = null;
  let run = 0;
  let email = '';
  let pendingCandidates = [];
  const heldKeys = new Set();      // KeyboardEvent.code of keys whose press was sent
  const heldModifiers = new Set(); // the modifier keys among them, for the flags' side bits
  const heldButtons = new Set();
  const scrollRest = {x: 0, y: 0};
  let lastStats = null;
  let presetMaxDimension = null; // of the last settings the host acknowledged
  let activeDisplay = null;      // {width, height} of the display being streamed

  // --- what the person sees

  function setState(text) {
    $('state').textContent = text;
  }

  // An error in the red bar, or (kind 'info') a note in a quiet one.
  function showMessage(text, kind) {
    $('message').textContent = text || '';
    $('message').hidden = !text;
    $('message').className = kind === 'info' ? 'info' : '';
    $('message').setAttribute('role', kind === 'info' ? 'status' : 'alert');
  }

  function showControls(shown) {
    $('controls').hidden = !shown;
    if (!shown) {
      $('displays').replaceChildren();
      $('stats').textContent = '';
    }
  }

  // --- sending

  function signal(message) {
    if (socket && socket.readyState === WebSocket.OPEN) socket.send(JSON.stringify(message));
  }

  function control(message) {
    if (!channel || channel.readyState !== 'open') return false;
    channel.send(JSON.stringify(message));
    return true;
  }

  function system(event, extra) {
    return control({...extra, type: 'system', event});
  }

  const probe = params.get('probe') === '1' && typeof makeProbe === 'function'
    ? makeProbe({signal, channel: () => channel, video, run: () => run})
    : null;

  function fail(text) {
    console.log('viewer: ' + text);
    if (probe) probe.report('error', {message: text});
    showMessage(text);
  }

  // --- joining and leaving

  async function invite(code) {
    showMessage('');
    setState('Inviting…');
    let response;
    try {
      response = await fetch('/local/invite', {method: 'POST', headers: {'Content-Type': 'application/json'},
                                               body: JSON.stringify({pairingCode: code})});
    } catch (error) {
      setState('Not connected');
      showMessage('The local stack cannot be reached: ' + error.message);
      return;
    }
    const answer = await response.json().catch(() => ({}));
    if (!response.ok) {
      setState('Not connected');
      showMessage(answer.error || 'The invitation failed (' + response.status + ').');
      return;
    }
    $('device').textContent = answer.deviceName + ' (' + answer.pairingCode + ')';
    join(location.host, answer.sessionId, answer.token, answer.email || '');
  }

  function join(host, session, token, viewerEmail) {
    leave(false);
    email = viewerEmail;
    const url = 'ws://' + host + '/v1/signal/' + encodeURIComponent(session) +
                '?token=' + encodeURIComponent(token) + '&role=client';
    const mine = new WebSocket(url);
    socket = mine;
    setState('Joining the session…');
    mine.onopen = () => {
      console.log('viewer: signalling open');
      setState('Waiting for the host…');
    };
    mine.onmessage = event => onSignal(event.data).catch(error => fail('failed: ' + error.message));
    mine.onclose = event => {
      console.log('viewer: signalling closed', event.code);
      if (socket !== mine) return;
      socket = null;
      if (event.code !== ReplacedCloseCode && pc && pc.connectionState === 'connected') {
        // Signalling only sets the connection up: a relay that goes away leaves the picture on,
        // as long as the host still sends it. The host sends a picture at least once a second,
        // so a few silent seconds mean it went away with the relay; the browser's own ICE
        // timeout would take 25 s to say so.
        setState('Connected (relay closed)');
        watchHost(run);
        return;
      }
      endRun();
      if (event.code === ReplacedCloseCode) {
        setState('Disconnected');
        showMessage('Another viewer took over this device.');
      } else {
        setState('Disconnected (signalling closed, ' + event.code + ')');
      }
    };
  }

  const HostSilenceSeconds = 3;

  async function packetsReceived() {
    let packets = 0;
    if (pc) (await pc.getStats()).forEach(report => {
      if (report.type === 'inbound-rtp' && report.kind === 'video') packets += report.packetsReceived || 0;
    });
    return packets;
  }

  function hostWentAway() {
    endRun();
    setState('Disconnected');
    showMessage('The host went away.');
  }

  async function watchHost(watchedRun) {
    let last = await packetsReceived();
    let silent = 0;
    while (run === watchedRun && pc && socket === null) {
      await new Promise(resolve => setTimeout(resolve, 1000));
      if (run !== watchedRun || !pc) return;
      const now = await packetsReceived();
      silent = now === last ? silent + 1 : 0;
      last = now;
      if (silent >= HostSilenceSeconds || pc.connectionState !== 'connected') {
        hostWentAway();
        return;
      }
    }
  }

  function leave(sayBye) {
    if (sayBye) signal({type: 'bye'});
    endRun();
    if (socket) {
      const closing = socket;
      socket = null;
      closing.close(1000);
    }
  }

  function endRun() {
    releaseHeldKeys();
    if (pc) pc.close();
    pc = null;
    channel = null;
    pendingCandidates = [];
    lastStats = null;
    presetMaxDimension = null;
    activeDisplay = null;
    video.srcObject = null;
    if (probe) probe.reset();
    showControls(false);
  }

  // --- signalling

  async function onSignal(text) {
    const message = JSON.parse(text);
    if (message.type === 'offer') {
      await onOffer(message.sdp);
    } else if (message.type === 'ice') {
      const candidate = {candidate: message.candidate, sdpMid: message.sdpMid || null,
                         sdpMLineIndex: message.sdpMLineIndex};
      if (pc && pc.remoteDescription) await pc.addIceCandidate(candidate);
      else pendingCandidates.push(candidate);
    } else if (message.type === 'viewer_command') {
      if (probe) probe.obey(message);
    } else if (message.type === 'bye' && typeof message.reason === 'string') {
      // The host ends the session for a reason of its own (the display it shared went away, …):
      // it says why just before it leaves, and the reason stays up after "peer_left".
      endRun();
      setState('The host ended the session');
      showMessage(hostEndText(message.reason));
      if (probe) probe.report('host_ended', {run, shown: $('message').textContent});
    } else if (message.type === 'system' && message.event === 'peer_left' && message.role === 'host') {
      endRun();
      setState('The host left the session');
      if (probe) probe.report('peer_left', {run});
    } else if (message.type === 'system' && !pc && hostArrived(message)) {
      setState('The host joined; waiting for its offer…');
    }
  }

  // What the host's reason means to the person watching, for the reasons a person can act on;
  // anything else as the host put it.
  function hostEndText(reason) {
    const text = reason.slice(0, 300);
    if (/display is no longer connected/.test(text)) return 'The display being shared was disconnected.';
    return 'The host ended the session: ' + text;
  }

  // The host was there before the page ("ready" lists it) or came after ("peer_joined").
  function hostArrived(message) {
    if (message.event === 'ready') return Array.isArray(message.roles) && message.roles.includes('host');
    return message.event === 'peer_joined' && message.role === 'host';
  }

  async function onOffer(sdp) {
    if (pc) {
      // A renegotiation of the same connection (an ICE restart).
      await pc.setRemoteDescription({type: 'offer', sdp});
      await pc.setLocalDescription(await pc.createAnswer());
      signal({type: 'answer', sdp: pc.localDescription.sdp});
      return;
    }
    const myRun = ++run;
    pc = new RTCPeerConnection({iceServers: []});
    const mine = pc;
    setState('Connecting…');
    pc.onicecandidate = event => {
      if (mine === pc && event.candidate && event.candidate.candidate)
        signal({type: 'ice', candidate: event.candidate.candidate, sdpMid: event.candidate.sdpMid || '',
                sdpMLineIndex: event.candidate.sdpMLineIndex});
    };
    pc.onconnectionstatechange = () => {
      if (mine !== pc) return;
      const states = {connecting: 'Connecting…', connected: 'Connected', disconnected: 'Connection interrupted…',
                      failed: 'Connection failed', closed: 'Disconnected'};
      setState(states[mine.connectionState] || mine.connectionState);
    };
    pc.ondatachannel = event => adoptChannel(event.channel);
    pc.ontrack = event => {
      if (event.track.kind !== 'video') return;
      video.srcObject = event.streams[0] || new MediaStream([event.track]);
      video.play().catch(error => console.log('viewer: play', error.name));
      if (probe) probe.watchFrames(myRun);
    };
    await pc.setRemoteDescription({type: 'offer', sdp});
    await pc.setLocalDescription(await pc.createAnswer());
    signal({type: 'answer', sdp: pc.localDescription.sdp});
    for (const candidate of pendingCandidates.splice(0)) await pc.addIceCandidate(candidate);
  }

  // --- the control channel

  function adoptChannel(adopted) {
    if (adopted.label !== 'vono-input') return;
    channel = adopted;
    const opened = () => {
      showControls(true);
      if (probe) probe.report('channel_open', {label: adopted.label});
    };
    // An announced channel may be open before this handler runs; then no open event follows.
    if (adopted.readyState === 'open') opened();
    else adopted.onopen = opened;
    adopted.onmessage = event => {
      if (typeof event.data !== 'string') return;
      let message;
      try {
        message = JSON.parse(event.data);
      } catch (error) {
        fail('not JSON on the control channel: ' + event.data.slice(0, 200));
        return;
      }
      if (probe) probe.report('channel', {message});
      if (message && message.type === 'system') onHostEvent(message);
    };
  }

  function onHostEvent(message) {
    switch (message.event) {
    case 'client_info_request':
      if (email) system('client_info_response', {email});
      break;
    case 'display_inventory':
      showDisplays(message);
      break;
    case 'display_switch_failed':
    case 'move_active_window_failed':
      showMessage(String(message.message || 'The host refused.'));
      break;
    case 'stream_settings_ack': {
      const notes = Array.isArray(message.notes) ? message.notes.join(' ') : '';
      // Notes explain what the host made of the settings; only a refusal is an error.
      if (message.accepted) showMessage(notes, 'info');
      else showMessage(('The host could not apply these settings. ' + notes).trim());
      if (message.accepted && Number.isFinite(message.maxDimension)) presetMaxDimension = message.maxDimension;
      break;
    }
    case 'clipboard_update':
      if (typeof message.text === 'string') {
        $('clipboard').value = message.text;
        // Best effort: the browser lets a page write the clipboard only while it has focus.
        if (navigator.clipboard) navigator.clipboard.writeText(message.text).catch(() => {});
      }
      break;
    }
  }

  function showDisplays(inventory) {
    const select = $('displays');
    const displays = Array.isArray(inventory.displays) ? inventory.displays : [];
    activeDisplay = displays.find(display => display.id === inventory.activeDisplayID) || null;
    select.replaceChildren(...displays.map(display => {
      const option = document.createElement('option');
      option.value = String(display.id);
      option.textContent = display.name + ' (' + display.width + '×' + display.height + ')';
      option.selected = display.id === inventory.activeDisplayID;
      return option;
    }));
  }

  // --- statistics of the stream

  // The picture the acknowledged preset asks for: the display fitted into its largest side,
  // never scaled up.
  function presetSize() {
    if (!presetMaxDimension || !activeDisplay || !activeDisplay.width || !activeDisplay.height) return '';
    const scale = Math.min(1, presetMaxDimension / Math.max(activeDisplay.width, activeDisplay.height));
    const even = value => Math.max(2, Math.round(value) & ~1);
    return even(activeDisplay.width * scale) + '×' + even(activeDisplay.height * scale);
  }

  async function updateStats() {
    if (!pc) return;
    const reports = await pc.getStats();
    reports.forEach(report => {
      if (report.type !== 'inbound-rtp' || report.kind !== 'video') return;
      let bitrate = 0;
      if (lastStats && report.timestamp > lastStats.timestamp)
        bitrate = (report.bytesReceived - lastStats.bytesReceived) * 8 / ((report.timestamp - lastStats.timestamp) / 1000);
      lastStats = {timestamp: report.timestamp, bytesReceived: report.bytesReceived};
      let size = report.frameWidth ? report.frameWidth + '×' + report.frameHeight : '–';
      const expected = presetSize();
      if (expected) size += ' (preset ' + expected + ')';
      const fps = report.framesPerSecond !== undefined ? Math.round(report.framesPerSecond) : 0;
      $('stats').textContent = size + ' · ' + fps + ' fps · ' + (bitrate / 1e6).toFixed(1) + ' Mbit/s';
    });
  }
  setInterval(() => updateStats().catch(() => {}), 1000);

  // --- input from the video element

  // Where the picture sits inside the element: scaled to fit, letterboxed (object-fit: contain).
  function pictureBox() {
    const rect = video.getBoundingClientRect();
    if (!video.videoWidth || !video.videoHeight || !rect.width || !rect.height) return null;
    const scale = Math.min(rect.width / video.videoWidth, rect.height / video.videoHeight);
    const width = video.videoWidth * scale;
    const height = video.videoHeight * scale;
    return {left: rect.left + (rect.width - width) / 2, top: rect.top + (rect.height - height) / 2, width, height};
  }

  // The event's point in fractions of the picture; outside it none, unless `clamped`.
  function pointOf(event, clamped) {
    const box = pictureBox();
    if (!box) return null;
    const x = (event.clientX - box.left) / box.width;
    const y = (event.clientY - box.top) / box.height;
    if (clamped) return {x: Math.min(1, Math.max(0, x)), y: Math.min(1, Math.max(0, y))};
    return x < 0 || x > 1 || y < 0 || y > 1 ? null : {x, y};
  }

  const buttonNames = ['left', 'middle', 'right'];

  video.addEventListener('mousemove', event => {
    const point = pointOf(event, heldButtons.size > 0);
    if (point) control({type: 'mouse-move', ...point});
  });
  video.addEventListener('mousedown', event => {
    stage.focus();
    event.preventDefault();
    const point = pointOf(event, false);
    const button = buttonNames[event.button];
    if (!point || !button) return;
    if (control({type: 'mouse-down', ...point, button})) heldButtons.add(button);
  });
  // Released anywhere: a drag that ends outside the picture must still let go on the host.
  window.addEventListener('mouseup', event => {
    const button = buttonNames[event.button];
    if (!heldButtons.delete(button)) return;
    const point = pointOf(event, true);
    if (point) control({type: 'mouse-up', ...point, button});
  });
  video.addEventListener('contextmenu', event => event.preventDefault());

  stage.addEventListener('wheel', event => {
    if (!channel) return;
    event.preventDefault();
    const unit = event.deltaMode === 1 ? 16 : event.deltaMode === 2 ? stage.clientHeight : 1;
    // The host scrolls whole pixels, positive up and left: the browser's deltas the other way
    // round; what does not make a pixel yet is kept for the next event.
    scrollRest.x -= event.deltaX * unit;
    scrollRest.y -= event.deltaY * unit;
    const dx = Math.trunc(scrollRest.x);
    const dy = Math.trunc(scrollRest.y);
    scrollRest.x -= dx;
    scrollRest.y -= dy;
    if (dx || dy) control({type: 'mouse-scroll', dx, dy});
  }, {passive: false});

  stage.addEventListener('keydown', event => {
    const keyCode = MacKeys.codeOf(event.code);
    if (keyCode === undefined || !channel) return; // a key without a position: the browser's
    event.preventDefault();
    if (MacKeys.isModifier(event.code)) heldModifiers.add(event.code);
    heldKeys.add(event.code);
    control({type: 'key-down', keyCode, modifiers: MacKeys.modifiers(event, heldModifiers)});
  });
  stage.addEventListener('keyup', event => {
    const keyCode = MacKeys.codeOf(event.code);
    if (keyCode === undefined || !heldKeys.delete(event.code)) return;
    event.preventDefault();
    heldModifiers.delete(event.code);
    control({type: 'key-up', keyCode, modifiers: MacKeys.modifiers(event, heldModifiers)});
  });

  // Keys still down when the page loses the keyboard would stay down on the host.
  function releaseHeldKeys() {
    for (const code of heldKeys) control({type: 'key-up', keyCode: MacKeys.codeOf(code), modifiers: 0});
    heldKeys.clear();
    heldModifiers.clear();
  }
  stage.addEventListener('blur', releaseHeldKeys);
  window.addEventListener('blur', releaseHeldKeys);

  // --- the bar

  $('join').addEventListener('submit', event => {
    event.preventDefault();
    const code = $('code').value.trim();
    if (!code) {
      showMessage('Enter the pairing code that the host shows.');
      return;
    }
    invite(code);
  });
  $('disconnect').addEventListener('click', () => {
    leave(true);
    setState('Disconnected');
  });
  $('displays').addEventListener('change', event => {
    system('display_switch_request', {displayID: Number(event.target.value)});
  });
  $('quality').addEventListener('change', event => {
    if (event.target.value) system('stream_settings_update', {settings: {preset: event.target.value}});
  });
  $('send-clipboard').addEventListener('click', () => {
    if (system('clipboard_update', {text: $('clipboard').value})) showMessage('');
    else showMessage('Not connected to a host.');
  });

  // --- opened for one session

  let heldStream = null;
  async function holdMediaPermission() {
    // Chromium hides host candidates behind mDNS names unless the page holds media permission;
    // a test's browser grants it without a prompt or a real microphone.
    try {
      const stream = await navigator.mediaDevices.getUserMedia({audio: true});
      // Held open: Firefox gathers only the default route's address (none in a namespace with
      // only lo) once no capture is running.
      heldStream = stream;
    } catch (error) {
      console.log('viewer: no media permission', error.name);
    }
  }

  if (params.has('session')) {
    $('join').hidden = true;
    (async () => {
      if (probe) await holdMediaPermission();
      const host = params.has('port') ? '127.0.0.1:' + params.get('port') : location.host;
      join(host, params.get('session'), params.get('token') || '', params.get('email') || '');
    })();
  }
})();
