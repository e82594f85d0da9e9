// The bench pages' signalling: a socket to the fake relay as the session's client (query: port,
// session, token). Messages are JSON; a handler that fails reports its error back as a message.
const benchSignal = (() => {
  const params = new URLSearchParams(location.search);
  let socket = null;
  const send = message => {
    if (socket && socket.readyState === WebSocket.OPEN) socket.send(JSON.stringify(message));
  };
  const connect = onMessage => {
    socket = new WebSocket(`ws://127.0.0.1:${params.get('port')}/v1/signal/` +
                           `${encodeURIComponent(params.get('session'))}` +
                           `?token=${encodeURIComponent(params.get('token'))}&role=client`);
    socket.onmessage = event => onMessage(JSON.parse(event.data)).catch(error => {
      send({type: 'error', message: String(error.message)});
    });
  };
  return {send, connect};
})();
