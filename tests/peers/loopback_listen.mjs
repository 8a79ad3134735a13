// Preloaded into a server under test: every listener binds to 127.0.0.1
// (the servers listen on every interface otherwise), and the first one
// prints its port and the process id on standard output as "PORT <n> PID <p>".
import http from "node:http";

const listen = http.Server.prototype.listen;
let announced = false;
http.Server.prototype.listen = function (...args) {
  const port = typeof args[0] === "object" && args[0] !== null ? args[0].port : args[0];
  const callback = args.find((arg) => typeof arg === "function");
  this.once("listening", () => {
    if (!announced) {
      announced = true;
      process.stdout.write(`PORT ${this.address().port} PID ${process.pid}\n`);
    }
  });
  return listen.call(this, { port: Number(port) || 0, host: "127.0.0.1" }, callback);
};
