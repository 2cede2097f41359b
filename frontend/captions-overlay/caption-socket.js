// The caption socket of the captions page, the desktop overlay and the operator panel:
// connects to /ws/captions with the given query, hands every JSON frame on, and after a
// close connects again, waiting 500 ms at first and twice as long each time up to 5 s.
// A module loaded with import(): the pages' own script tags stay as they are.
//
//   connectCaptionSocket("view=operator", { open, frame, close });

export function connectCaptionSocket(query, { open = () => {}, frame, close = () => {} }) {
  let delay = 500;
  function connect() {
    const scheme = location.protocol === "https:" ? "wss" : "ws";
    const socket = new WebSocket(`${scheme}://${location.host}/ws/captions?${query}`);
    socket.addEventListener("open", () => {
      delay = 500;
      open(socket);
    });
    socket.addEventListener("message", (event) => {
      let parsed;
      try {
        parsed = JSON.parse(event.data);
      } catch (_) {
        return;  // not a caption frame
      }
      frame(parsed);
    });
    socket.addEventListener("close", () => {
      close();
      setTimeout(connect, delay);
      delay = Math.min(delay * 2, 5000);
    });
  }
  connect();
}
