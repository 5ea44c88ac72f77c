// The kit for C# games: one Session per copy of the game, polled once a frame from the game loop.
// It owns no thread and allocates nothing per frame: Poll, NextEvent and Send work on the game's own
// buffers and on an Event value that the kit fills in place.
using System;
using System.Runtime.InteropServices;
using System.Text;

namespace Zan
{
    /// <summary>A call of the kit that failed, with the kit's result.</summary>
    public sealed class ZanException : Exception
    {
        public readonly Result Result;

        public ZanException(string what, Result result)
            : base(what + ": " + Native.ResultText(result))
        {
            Result = result;
        }
    }

    /// <summary>What a Session is made with; the defaults are the kit's own.</summary>
    public sealed class SessionOptions
    {
        public string Server;              // "host:port", "a.b.c.d:port" or "[v6]:port"
        public string PlayerName;          // shown to the partner; at most 31 bytes are sent
        public uint BuildLo;               // two games meet only when both parts of the build are equal
        public ulong BuildHi;
        public bool ForceRelay;            // skip the direct attempt and use the relay at once
        public ushort LocalPort;           // 0: any free port
        public uint RelayAfterMs, GoneAfterMs, RepeatMs, KeepaliveMs, DirectSilentMs, PairRefreshMs;
        public uint EventQueue = 64;       // the event queue's slots, 16 to 65536
        public Action<LogLevel, string> Log;   // the kit's log, off while null (a string a line: not for the hot path)
        public LogLevel LogLevel = LogLevel.Info;

        public SessionOptions()
        {
            Config d;
            Native.zan_config_init(out d);
            RelayAfterMs = d.relay_after_ms;
            GoneAfterMs = d.gone_after_ms;
            RepeatMs = d.repeat_ms;
            KeepaliveMs = d.keepalive_ms;
            DirectSilentMs = d.direct_silent_ms;
            PairRefreshMs = d.pair_refresh_ms;
        }
    }

    /// <summary>
    /// One copy of the game's link to zan-server and its partner. Call Poll once a frame, then
    /// NextEvent until it returns false. Dispose (or a using block) tells the partner and the server
    /// that this game left and gives the socket back.
    /// </summary>
    public sealed class Session : IDisposable
    {
        private IntPtr handle;
        private LogCallback logCallback;   // kept alive as long as the kit may call it

        public Session(SessionOptions options)
        {
            if (options == null || options.Server == null) throw new ArgumentNullException("options.Server");
            Config cfg;
            Native.zan_config_init(out cfg);
            cfg.build_lo = options.BuildLo;
            cfg.build_hi = options.BuildHi;
            cfg.force_relay = options.ForceRelay ? 1u : 0u;
            cfg.local_port = options.LocalPort;
            cfg.relay_after_ms = options.RelayAfterMs;
            cfg.gone_after_ms = options.GoneAfterMs;
            cfg.repeat_ms = options.RepeatMs;
            cfg.keepalive_ms = options.KeepaliveMs;
            cfg.direct_silent_ms = options.DirectSilentMs;
            cfg.pair_refresh_ms = options.PairRefreshMs;
            // The kit copies both texts in zan_create, so they live only for the call.
            IntPtr server = Utf8(options.Server), name = Utf8(options.PlayerName);
            try
            {
                cfg.server = server;
                cfg.player_name = name;
                Options opt;
                Native.zan_options_init(out opt);
                opt.event_queue = options.EventQueue;
                opt.log_level = options.LogLevel;
                if (options.Log != null)
                {
                    Action<LogLevel, string> log = options.Log;
                    logCallback = (IntPtr ctx, LogLevel level, IntPtr line) => log(level, Marshal.PtrToStringAnsi(line));
                    opt.log = Marshal.GetFunctionPointerForDelegate(logCallback);
                }
                Result r = Native.zan_create_with(ref cfg, ref opt, out handle);
                if (r != Result.Ok) throw new ZanException("cannot reach " + options.Server, r);
            }
            finally
            {
                Marshal.FreeHGlobal(server);
                Marshal.FreeHGlobal(name);
            }
        }

        ~Session()
        {
            Release();
        }

        /// <summary>Ends the session: a pairing under way is cancelled and the partner told.</summary>
        public void Dispose()
        {
            Release();
            GC.SuppressFinalize(this);
        }

        private void Release()
        {
            IntPtr h = handle;
            handle = IntPtr.Zero;
            if (h != IntPtr.Zero) Native.zan_destroy(h, Native.zan_now_ms());
        }

        private IntPtr Handle
        {
            get
            {
                if (handle == IntPtr.Zero) throw new ObjectDisposedException("Zan.Session");
                return handle;
            }
        }

        private static void Check(string what, Result r)
        {
            if (r != Result.Ok) throw new ZanException(what, r);
        }

        private static IntPtr Utf8(string s)
        {
            if (s == null) return IntPtr.Zero;
            byte[] b = Encoding.UTF8.GetBytes(s);
            IntPtr p = Marshal.AllocHGlobal(b.Length + 1);
            Marshal.Copy(b, 0, p, b.Length);
            Marshal.WriteByte(p, b.Length, 0);
            return p;
        }

        /// <summary>Milliseconds of the system's monotonic clock, for games without a clock of their own.</summary>
        public static ulong NowMs
        {
            get { return Native.zan_now_ms(); }
        }

        /// <summary>Opens a room; an EventType.Waiting brings its code for the partner to type.</summary>
        public void OpenRoom() { Check("open room", Native.zan_open_room(Handle, NowMs)); }

        /// <summary>Joins the room of this code (letters in either case).</summary>
        public void JoinRoom(string code) { Check("join room", Native.zan_join_room(Handle, code, NowMs)); }

        /// <summary>Asks for any waiting game of the same build.</summary>
        public void QuickMatch() { Check("quick match", Native.zan_quick_match(Handle, NowMs)); }

        /// <summary>Gives up the room, the place in the queue or the pair.</summary>
        public void Cancel() { Check("cancel", Native.zan_cancel(Handle, NowMs)); }

        /// <summary>Asks the server whether it is up: ends in EventType.ServerUp.</summary>
        public void Probe() { Check("probe", Native.zan_probe(Handle, NowMs)); }

        /// <summary>
        /// Fetches the server's signed manifest and checks it against the game's 32-byte public key:
        /// ends in EventType.Manifest (then Manifest gives the body) or EventType.ManifestBad.
        /// </summary>
        public void FetchManifest(byte[] publicKey)
        {
            if (publicKey == null || publicKey.Length != 32) throw new ArgumentException("a public key is 32 bytes");
            Check("fetch manifest", Native.zan_fetch_manifest(Handle, publicKey, NowMs));
        }

        /// <summary>The verified manifest's body (without its signature line).</summary>
        public byte[] Manifest()
        {
            byte[] buf = new byte[Native.MaxManifest];
            uint size;
            Check("manifest", Native.zan_manifest(Handle, buf, (uint)buf.Length, out size));
            Array.Resize(ref buf, (int)size);
            return buf;
        }

        /// <summary>
        /// A fleet of servers: fetches the manifest as FetchManifest does and, once it verifies, routes
        /// the pairings started after that through the directory of instances it lists.
        /// </summary>
        public void UseDirectory(byte[] publicKey)
        {
            if (publicKey == null || publicKey.Length != 32) throw new ArgumentException("a public key is 32 bytes");
            Check("use directory", Native.zan_use_directory(Handle, publicKey, NowMs));
        }

        /// <summary>The same for a signed manifest the game got elsewhere (its signature line included).</summary>
        public void SetDirectory(byte[] signedManifest, byte[] publicKey)
        {
            if (signedManifest == null) throw new ArgumentNullException("signedManifest");
            if (publicKey == null || publicKey.Length != 32) throw new ArgumentException("a public key is 32 bytes");
            Check("set directory", Native.zan_set_directory(Handle, signedManifest, (uint)signedManifest.Length, publicKey));
        }

        /// <summary>The instance the current pairing's requests go to (the configured server without a directory).</summary>
        public string Route
        {
            get { return Address(Native.zan_route); }
        }

        /// <summary>
        /// How long a request (pairing, manifest, probe) may stay unanswered before it ends in
        /// EventType.NoAnswer: 1 ms to a day (Native.DefaultAnswerMs unless set).
        /// </summary>
        public void SetAnswerTime(uint ms) { SetTime(TimeKind.Answer, ms); }

        /// <summary>Sets one of the kit's times that SessionOptions does not hold, 1 ms to a day.</summary>
        public void SetTime(TimeKind which, uint ms) { Check("time", Native.zan_set_time(Handle, which, ms)); }

        /// <summary>
        /// The studio ticket (Native.TicketLen bytes, as the studio's backend issued them) that every
        /// room, join, quick match and pair's return sends from now on, for a server run with
        /// --ticket-key; null or an empty array clears it. A server that refuses it ends the pairing in
        /// EventType.Refused with Code ServerError.Ticket.
        /// </summary>
        public void SetTicket(byte[] ticket)
        {
            int n = ticket == null ? 0 : ticket.Length;
            if (n != 0 && n != Native.TicketLen) throw new ArgumentException("a ticket is " + Native.TicketLen + " bytes");
            Check("ticket", Native.zan_set_ticket(Handle, ticket, (UIntPtr)(uint)n));
        }

        /// <summary>The path's figures: round trip, loss, frames and bytes by path. Allocates nothing.</summary>
        public void GetStatistics(ref Statistics st)
        {
            st.Size = (uint)Marshal.SizeOf(typeof(Statistics));
            Check("statistics", Native.zan_stats(Handle, ref st));
        }

        /// <summary>Receives, runs the timers and queues events: once a frame, never blocking.</summary>
        public Result Poll(ulong nowMs) { return Native.zan_poll(Handle, nowMs); }

        public Result Poll() { return Poll(NowMs); }

        /// <summary>Takes the oldest queued event into ev; false when there is none.</summary>
        public bool NextEvent(out Event ev)
        {
            return Native.zan_next_event(Handle, out ev) == 1;
        }

        /// <summary>
        /// Sends count bytes of data from offset to the partner as one datagram on the path in use.
        /// Result.State unless connected; Result.Network when the system refused the send (the datagram
        /// is lost, as any datagram may be).
        /// </summary>
        public unsafe Result Send(byte[] data, int offset, int count, ulong nowMs)
        {
            if (data == null || offset < 0 || count < 0 || count > data.Length - offset) return Result.Argument;
            fixed (byte* p = data) return Native.zan_send(Handle, p + offset, (uint)count, nowMs);
        }

        public Result Send(byte[] data, int offset, int count) { return Send(data, offset, count, NowMs); }

        /// <summary>Waits up to timeoutMs for a datagram, for programs without a frame loop: true when one came.</summary>
        public bool Wait(int timeoutMs) { return Native.zan_wait(Handle, timeoutMs) == 1; }

        public SessionState State
        {
            get { return (SessionState)Native.zan_state(Handle); }
        }

        /// <summary>This game's address on the interface that leads to the server.</summary>
        public string LocalAddress
        {
            get { return Address(Native.zan_local_address); }
        }

        /// <summary>This game's address as the server last saw it; "" before the first Waiting.</summary>
        public string PublicAddress
        {
            get { return Address(Native.zan_public_address); }
        }

        private delegate Result AddressCall(IntPtr client, byte[] buf, uint cap);

        private unsafe string Address(AddressCall call)
        {
            byte[] buf = new byte[64];
            Check("address", call(Handle, buf, (uint)buf.Length));
            fixed (byte* p = buf) return Native.Text(p, buf.Length);
        }
    }
}
