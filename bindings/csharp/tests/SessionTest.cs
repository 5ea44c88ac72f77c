// The C# kit against a real zan-server: two sessions pair through a room, exchange datagrams both
// ways, one fetches the signed manifest and checks it, and a ticket goes out in the requests. Run by
// tests/bindings/csharp_test.cpp:
//   mono SessionTest.exe HOST:PORT PUBLIC-KEY-HEX MANIFEST-BODY-FILE C-LAYOUT
// Prints one line per step; exits 0 when every step held, 1 (after a line that says which) when not.
using System;
using System.IO;
using System.Runtime.InteropServices;
using System.Text;
using Zan;

static class SessionTest
{
    static int Fail(string why)
    {
        Console.Error.WriteLine("SessionTest: " + why);
        return 1;
    }

    // Polls both sessions for at most limitMs, handing each event to onEvent (side 0 or 1), until
    // done says so. False at the time limit.
    delegate void OnEvent(int side, ref Event ev);

    static bool Run(Session a, Session b, int limitMs, OnEvent onEvent, Func<bool> done)
    {
        ulong end = Session.NowMs + (ulong)limitMs;
        Event ev;
        while (!done())
        {
            if (Session.NowMs > end) return false;
            a.Wait(5);
            ulong now = Session.NowMs;
            a.Poll(now);
            while (a.NextEvent(out ev)) onEvent(0, ref ev);
            if (b != null)
            {
                b.Poll(now);
                while (b.NextEvent(out ev)) onEvent(1, ref ev);
            }
        }
        return true;
    }

    static byte[] FromHex(string hex)
    {
        byte[] b = new byte[hex.Length / 2];
        for (int i = 0; i < b.Length; i++) b[i] = Convert.ToByte(hex.Substring(2 * i, 2), 16);
        return b;
    }

    static int Main(string[] args)
    {
        if (args.Length != 4) return Fail("usage: SessionTest HOST:PORT PUBLIC-KEY-HEX MANIFEST-BODY-FILE C-LAYOUT");
        // The records must be laid out as the C header lays them out: C-LAYOUT holds the C compiler's
        // sizeof of zan_config, zan_event, zan_statistics, zan_options, zan_address and the offset of
        // zan_event's size, comma-separated.
        string[] c = args[3].Split(',');
        var mine = new[] {
            Marshal.SizeOf(typeof(Config)), Marshal.SizeOf(typeof(Event)), Marshal.SizeOf(typeof(Statistics)),
            Marshal.SizeOf(typeof(Options)), Marshal.SizeOf(typeof(Address)), (int)Marshal.OffsetOf(typeof(Event), "Size") };
        var names = new[] { "Config", "Event", "Statistics", "Options", "Address", "Event.Size's offset" };
        if (c.Length != mine.Length) return Fail("C-LAYOUT has " + c.Length + " numbers, not " + mine.Length);
        for (int i = 0; i < mine.Length; i++)
            if (mine[i] != int.Parse(c[i])) return Fail(names[i] + " is " + mine[i] + " bytes in C#, " + c[i] + " in C");
        Console.WriteLine("layout: as in C (" + args[3] + ")");

        int logged = 0;
        var opts = new SessionOptions { Server = args[0], PlayerName = "csharp-a", BuildLo = 17, Log = (level, line) => logged++ };
        using (var a = new Session(opts))
        using (var b = new Session(new SessionOptions { Server = args[0], PlayerName = "csharp-b", BuildLo = 17 }))
        {
            // A opens a room, B joins it by its code.
            a.OpenRoom();
            string code = "";
            if (!Run(a, null, 10000, (int side, ref Event ev) =>
                {
                    if (ev.Type == EventType.Waiting) code = ev.RoomCode;
                }, () => code.Length > 0))
                return Fail("no room code within 10 s");
            Console.WriteLine("room code " + code);
            b.JoinRoom(code.ToLowerInvariant());

            var connected = new PathKind[2];
            var partner = new string[2];
            if (!Run(a, b, 15000, (int side, ref Event ev) =>
                {
                    if (ev.Type == EventType.Matched) partner[side] = ev.Text;
                    if (ev.Type == EventType.Connected) connected[side] = ev.Path;
                    if (ev.Type == EventType.Refused) throw new Exception("refused: " + ev.Text);
                }, () => connected[0] != PathKind.None && connected[1] != PathKind.None))
                return Fail("not connected within 15 s");
            if (partner[0] != "csharp-b" || partner[1] != "csharp-a")
                return Fail("partners named " + partner[0] + " and " + partner[1]);
            Console.WriteLine("connected: " + connected[0] + ", " + connected[1]);

            // Twenty datagrams each way, each numbered, from the game's own buffers.
            byte[] outgoing = new byte[16], incoming = new byte[Native.MaxPayload];
            var heard = new int[2];
            int sent = 0;
            bool mismatch = false;
            if (!Run(a, b, 10000, (int side, ref Event ev) =>
                {
                    if (ev.Type != EventType.Datagram) return;
                    int n = ev.CopyData(incoming, 0);
                    if (n != 16 || incoming[0] != (byte)(1 - side) || incoming[15] != 0xA5) mismatch = true;
                    heard[side]++;
                }, () =>
                {
                    if (sent < 20)
                    {
                        for (int s = 0; s < 2; s++)
                        {
                            outgoing[0] = (byte)s;
                            outgoing[1] = (byte)sent;
                            outgoing[15] = 0xA5;
                            Result r = (s == 0 ? a : b).Send(outgoing, 0, outgoing.Length);
                            if (r != Result.Ok) throw new Exception("send: " + Native.ResultText(r));
                        }
                        sent++;
                    }
                    return heard[0] >= 15 && heard[1] >= 15;   // datagrams may be lost, even on loopback
                }))
                return Fail("heard " + heard[0] + " and " + heard[1] + " of 20 datagrams");
            if (mismatch) return Fail("a datagram arrived changed");
            Console.WriteLine("datagrams: " + heard[0] + " and " + heard[1] + " heard");
            var st = new Statistics();
            b.GetStatistics(ref st);
            if (st.Path == PathKind.None || st.DirectReceived + st.RelayReceived < 15 || st.HeardAgoMs < 0)
                return Fail("statistics: path " + st.Path + ", " + (st.DirectReceived + st.RelayReceived) + " frames in");
            if (logged == 0) return Fail("the log callback was never called");
            Console.WriteLine("statistics: " + st.Path + ", " + st.DirectReceived + " frames in directly, log lines " + logged);
            if (a.Send(new byte[Native.MaxPayload + 1], 0, Native.MaxPayload + 1) != Result.TooLong)
                return Fail("an oversized datagram was not refused");

            // The hot path (poll, read events, send) allocates nothing per frame.
            Event frame;
            long before = GC.GetTotalMemory(false);
            for (int i = 0; i < 2000; i++)
            {
                a.Poll();
                while (a.NextEvent(out frame)) { }
                a.Send(outgoing, 0, outgoing.Length);
            }
            long grown = GC.GetTotalMemory(false) - before;
            if (grown > 4096) return Fail("2000 frames allocated " + grown + " bytes");
            Console.WriteLine("2000 frames: " + grown + " bytes allocated");

            // The manifest: a good key verifies it; another key does not.
            byte[] key = FromHex(args[1]);
            byte[] body = File.ReadAllBytes(args[2]);
            bool got = false;
            a.FetchManifest(key);
            if (!Run(a, b, 10000, (int side, ref Event ev) =>
                {
                    if (side == 0 && ev.Type == EventType.Manifest) got = true;
                    if (side == 0 && ev.Type == EventType.ManifestBad) throw new Exception("manifest bad: " + ev.Text);
                }, () => got))
                return Fail("no manifest within 10 s");
            byte[] manifest = a.Manifest();
            if (Encoding.UTF8.GetString(manifest) != Encoding.UTF8.GetString(body)) return Fail("the manifest's body differs");
            Console.WriteLine("manifest: " + manifest.Length + " bytes verified");

            key[0] ^= 1;
            bool bad = false;
            b.FetchManifest(key);
            if (!Run(a, b, 10000, (int side, ref Event ev) =>
                {
                    if (side == 1 && ev.Type == EventType.ManifestBad) bad = true;
                    if (side == 1 && ev.Type == EventType.Manifest) throw new Exception("a manifest verified with another key");
                }, () => bad))
                return Fail("another key's verdict did not come within 10 s");
            Console.WriteLine("manifest: refused with another key");

            // A request nobody answers ends in NoAnswer after the answer time.
            using (var lonely = new Session(new SessionOptions { Server = "127.0.0.1:9", BuildLo = 17 }))
            {
                lonely.SetAnswerTime(300);
                lonely.Probe();
                int asked = 0;
                if (!Run(lonely, null, 5000, (int side, ref Event ev) =>
                    {
                        if (ev.Type == EventType.NoAnswer) asked = ev.Code;
                        if (ev.Type == EventType.ServerUp) throw new Exception("a server answered on port 9");
                    }, () => asked != 0))
                    return Fail("no NoAnswer within 5 s of a probe nobody answers");
                if (asked != (int)Asked.Probe) return Fail("NoAnswer for request " + asked);
                bool refused = false;
                try { lonely.SetAnswerTime(0); } catch (ZanException e) { refused = e.Result == Result.Argument; }
                if (!refused) return Fail("an answer time of 0 was taken");
            }
            Console.WriteLine("probe: no answer from port 9");

            // The ticket goes out in bytes 92..143 of each request that takes an entry; cleared, they
            // are zero; another length is refused. A socket of the test's own plays the server.
            using (var fake = new System.Net.Sockets.UdpClient(new System.Net.IPEndPoint(System.Net.IPAddress.Loopback, 0)))
            {
                fake.Client.ReceiveTimeout = 5000;
                int port = ((System.Net.IPEndPoint)fake.Client.LocalEndPoint).Port;
                var ticket = new byte[Native.TicketLen];
                for (int i = 0; i < ticket.Length; i++) ticket[i] = (byte)(0x30 + i);
                using (var t = new Session(new SessionOptions { Server = "127.0.0.1:" + port, BuildLo = 17 }))
                {
                    bool refused = false;
                    try { t.SetTicket(new byte[Native.TicketLen - 1]); } catch (ArgumentException) { refused = true; }
                    if (!refused) return Fail("a ticket of 51 bytes was taken");
                    for (int round = 0; round < 2; round++)
                    {
                        t.SetTicket(round == 0 ? ticket : null);
                        t.QuickMatch();
                        var from = new System.Net.IPEndPoint(System.Net.IPAddress.Any, 0);
                        byte[] req = fake.Receive(ref from);
                        if (req.Length != 160) return Fail("a request of " + req.Length + " bytes");
                        for (int i = 0; i < Native.TicketLen; i++)
                            if (req[92 + i] != (round == 0 ? ticket[i] : 0))
                                return Fail("request byte " + (92 + i) + " is " + req[92 + i] + (round == 0 ? " with" : " without") + " a ticket");
                        t.Cancel();
                    }
                }
            }
            Console.WriteLine("ticket: in the request's bytes 92..143, and cleared");

            // Without a directory in the manifest every request goes to the configured server.
            if (a.Route != args[0]) return Fail("route " + a.Route + ", not " + args[0]);
            Console.WriteLine("route: " + a.Route);
        }
        Console.WriteLine("ok");
        return 0;
    }
}
