// The engine's link to one kit's port: any object that implements the Web Serial API's SerialPort
// (the browser's own, or the page's simulated kit). The engine (engine.cpp) opens it, writes
// commands, waits for bytes until a deadline and takes what came; a read is kept pending all the
// while the port is open, so a reply is taken the moment it is in.

// The kit's line: 19200 baud, 8N1, no flow control.
export const LineOptions = {
    baudRate: 19200,
    dataBits: 8,
    stopBits: 1,
    parity: "none",
    flowControl: "none",
};

// Past this much unread, reading waits for the engine to take it: a port that floods the line
// cannot grow memory.
const MostHeld = 4096;

// The read errors after which the port goes on with a new readable stream.
const NonFatal = new Set(["BreakError", "FramingError", "ParityError", "BufferOverrunError"]);

export class TLink {
    constructor(port) {
        this.port = port;
        this.opened = false;
        this.gone = false; // the port went away (unplugged) while open
        this.reason = "";
        this.held = [];
        this.heldBytes = 0;
        this.waking = null; // ends the engine's wait
        this.making = null; // lets reading go on once the engine took what was held
    }

    // Opens the port at the kit's line with DTR and RTS off; 1, or 0 with the reason.
    async open() {
        this.discard();
        this.gone = false;
        try {
            await this.port.open(LineOptions);
        } catch (error) {
            this.reason = `cannot open the port: ${error.message || error}`;
            return 0;
        }
        try {
            await this.port.setSignals({ dataTerminalReady: false, requestToSend: false });
            this.reader = this.port.readable.getReader();
            this.writer = this.port.writable.getWriter();
        } catch (error) {
            this.reason = `cannot set up the port: ${error.message || error}`;
            await this.port.close().catch(() => {});
            return 0;
        }
        this.opened = true;
        this.reading = this.read();
        return 1;
    }

    async read() {
        for (;;) {
            try {
                const { value, done } = await this.reader.read();
                if (done)
                    break;
                if (value && value.length > 0)
                    this.hold(value);
                while (this.opened && this.heldBytes >= MostHeld)
                    await new Promise((resolve) => (this.making = resolve));
            } catch (error) {
                // A break, a framing or parity error or an overrun loses bytes, not the port: the
                // port has a new stream to read on, and the reply that lost them is the engine's
                // to judge.
                if (this.opened && NonFatal.has(error && error.name) && this.port.readable) {
                    this.reader.releaseLock();
                    this.reader = this.port.readable.getReader();
                    continue;
                }
                // A port pulled out ends its read with an error; a close cancels it.
                if (this.opened)
                    this.gone = true;
                break;
            }
        }
        this.opened = false;
        this.wake();
    }

    hold(bytes) {
        this.held.push(bytes);
        this.heldBytes += bytes.length;
        this.wake();
    }

    wake() {
        const waking = this.waking;
        this.waking = null;
        if (waking)
            waking();
    }

    // Puts the bytes on their way, in order; a write that fails loses the port.
    write(bytes) {
        if (!this.opened)
            return false;
        this.writer.write(bytes).catch(() => {
            this.gone = this.opened;
            this.opened = false;
            this.wake();
        });
        return true;
    }

    // Ends once bytes come, after ms, or once the port is gone.
    wait(ms) {
        if (this.heldBytes > 0 || !this.opened)
            return Promise.resolve();
        return new Promise((resolve) => {
            const timer = setTimeout(() => this.wake(), ms);
            this.waking = () => {
                clearTimeout(timer);
                resolve();
            };
        });
    }

    pending() {
        return this.heldBytes;
    }

    // Copies up to room bytes into the engine's memory at `into`; gives how many.
    take(heap, into, room) {
        let taken = 0;
        while (this.held.length > 0 && taken < room) {
            const chunk = this.held[0];
            const count = Math.min(chunk.length, room - taken);
            heap.set(chunk.subarray(0, count), into + taken);
            taken += count;
            if (count === chunk.length)
                this.held.shift();
            else
                this.held[0] = chunk.subarray(count);
        }
        this.heldBytes -= taken;
        this.letRead();
        return taken;
    }

    discard() {
        this.held = [];
        this.heldBytes = 0;
        this.letRead();
    }

    letRead() {
        const making = this.making;
        this.making = null;
        if (making)
            making();
    }

    // The port released, on every way out: the read cancelled, the locks released, the port
    // closed (a port that went away is closed too, which the API allows).
    async close() {
        const wasOpen = this.opened || this.reader;
        this.opened = false;
        this.letRead();
        if (!wasOpen)
            return;
        try {
            await this.reader.cancel();
        } catch (error) {}
        await this.reading;
        this.reader.releaseLock();
        try {
            await this.writer.close();
        } catch (error) {}
        this.writer.releaseLock();
        this.reader = this.writer = null;
        await this.port.close().catch(() => {});
        this.discard();
    }
}
