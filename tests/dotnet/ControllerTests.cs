using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.Linq;
using System.Threading;
using NUnit.Framework;

namespace Orvex.Tests
{
    [TestFixture]
    public class ControllerTests
    {
        [Test]
        public void ReadsTheConfigurationTheControllerReports()
        {
            using (var sim = new SimController("--lamp 3=open --measured 2=321"))
            using (var controller = new Controller(sim.Port))
            {
                Configuration config = controller.ReadConfiguration();
                Assert.AreEqual(1, config.DeviceNumber);
                CollectionAssert.AreEqual(Enumerable.Range(1, 16), config.Channels.Select(c => c.Number));
                Assert.AreEqual(LampState.Open, config[3].Lamp);
                Assert.AreEqual(LampState.Normal, config[4].Lamp);
                Assert.AreEqual(400, config[1].MaxCurrent);
                Assert.AreEqual(KnownGroups.Output | KnownGroups.Current | KnownGroups.Trigger | KnownGroups.Boost,
                    config[1].Known);
                Assert.AreEqual(321, controller.Channels[2].MeasureMaxCurrent());
            }
        }

        [TestCase("echo", LineEcho.Auto)]
        [TestCase("echo", LineEcho.On)]
        [TestCase("usb", LineEcho.Auto)]
        [TestCase("usb", LineEcho.Off)]
        public void TheLinesEchoIsNeverTheAnswer(string line, LineEcho echo)
        {
            using (var sim = new SimController("--line " + line + " --refuse 2"))
            using (var controller = new Controller())
            {
                controller.Echo = echo;
                controller.Open(sim.Port);
                Assert.AreEqual(echo, controller.Echo);
                var refused = Assert.Throws<RefusedException>(() => controller.Channels[2].Output = true);
                Assert.AreEqual(2, refused.Channel);
            }
        }

        [Test]
        public void SettingsGoOutAndReadBack()
        {
            using (var sim = new SimController())
            using (var controller = new Controller(sim.Port))
            {
                controller.Channels[3].Current = 250;
                controller.Channels[3].Output = true;
                controller.Channels[4].BoostOn(150);
                controller.Channels[5].Trigger = new Trigger
                {
                    On = true, Source = TriggerSource.External, FrequencyHz = 200, Mode = TriggerMode.Edge,
                    Polarity = TriggerPolarity.LowOrFalling, Delay = 65535, DelayUnit = TimeUnit.Milliseconds,
                    Duration = 7, DurationUnit = TimeUnit.Microseconds,
                };

                Assert.AreEqual(250, controller.Channels[3].Current);
                Assert.IsTrue(controller.Channels[3].Output);
                ChannelState boosted = controller.Channels[4].Read();
                Assert.IsTrue(boosted.BoostOn);
                Assert.AreEqual(150, boosted.BoostPercent);
                Trigger trigger = controller.Channels[5].Trigger;
                Assert.AreEqual(new object[] { true, TriggerSource.External, 200, TriggerMode.Edge,
                        TriggerPolarity.LowOrFalling, 65535, TimeUnit.Milliseconds, 7, TimeUnit.Microseconds },
                    new object[] { trigger.On, trigger.Source, trigger.FrequencyHz, trigger.Mode, trigger.Polarity,
                        trigger.Delay, trigger.DelayUnit, trigger.Duration, trigger.DurationUnit });
                StringAssert.Contains("\"current\": 250", controller.DumpJson());
            }
        }

        [Test]
        public void ARefusalNamesItsChannel()
        {
            using (var sim = new SimController("--refuse 5"))
            using (var controller = new Controller(sim.Port))
            {
                var refused = Assert.Throws<RefusedException>(() => controller.Channels[5].Current = 100);
                Assert.AreEqual(5, refused.Channel);
                Assert.AreEqual(-7, refused.Code);
                StringAssert.Contains("channel 5", refused.Message);
                controller.Channels[6].Current = 100;  // a neighbour is not refused
            }
        }

        private static IEnumerable<TestCaseData> OutOfRange()
        {
            yield return new TestCaseData((Action<Controller>)(c => c.Channels[1].Current = 65536)).SetName("current 65536");
            yield return new TestCaseData((Action<Controller>)(c => c.Channels[1].Current = -1)).SetName("current -1");
            yield return new TestCaseData((Action<Controller>)(c => c.Channels[1].MaxCurrent = 65536)).SetName("max current 65536");
            yield return new TestCaseData((Action<Controller>)(c => c.Channels[2].BoostOn(65536))).SetName("boost 65536");
            yield return new TestCaseData((Action<Controller>)(c => c.Channels[2].Trigger = new Trigger { FrequencyHz = 256 }))
                .SetName("frequency 256");
            yield return new TestCaseData((Action<Controller>)(c => c.DeviceNumber = 17)).SetName("device number 17");
            yield return new TestCaseData((Action<Controller>)(c => c.ChangeDeviceNumber(0))).SetName("new device number 0");
            yield return new TestCaseData((Action<Controller>)(c => c.ApplyJson("{\"channels\": ["))).SetName("malformed JSON");
        }

        [TestCaseSource("OutOfRange")]
        public void AValueOutsideItsFieldIsRefusedBeforeSending(Action<Controller> command)
        {
            using (var sim = new SimController())
            using (var controller = new Controller(sim.Port))
            {
                controller.ReadConfiguration();
                Assert.Throws<InvalidValueException>(() => command(controller));
                controller.ReadConfiguration();
                // Only the two reads reached the line; the simulator logs a frame as it arrives.
                Assert.AreEqual(2, sim.Frames.Length, string.Join("\n", sim.Frames));
                Assert.AreEqual(sim.Frames[0], sim.Frames[1]);
            }
        }

        [Test]
        public void AChannelOutsideOneToSixteenIsNoChannel()
        {
            using (var controller = new Controller())
            {
                Assert.Throws<ArgumentOutOfRangeException>(() => controller.Channels[0].ToString());
                Assert.Throws<ArgumentOutOfRangeException>(() => controller.Channels[17].ToString());
                Assert.AreEqual(16, controller.Channels[16].Number);
            }
        }

        [Test]
        public void ASilentControllerTimesOutAtTheDefaultTimeout()
        {
            using (var sim = new SimController("--silent"))
            using (var controller = new Controller(sim.Port))
            {
                Assert.AreEqual(TimeSpan.FromSeconds(2), controller.Timeout);
                var watch = Stopwatch.StartNew();
                var timeout = Assert.Throws<AnswerTimeoutException>(() => controller.ReadConfiguration());
                Assert.GreaterOrEqual(watch.ElapsedMilliseconds, 2000);
                StringAssert.Contains("no answer", timeout.Message);
            }
        }

        // A configuration read and its answer take 445 ms on the wire: a timeout one ms shorter is
        // refused before anything is sent, and 445 ms is waited out.
        [TestCase(444, typeof(InvalidValueException), 0)]
        [TestCase(445, typeof(AnswerTimeoutException), 1)]
        public void TheTimeoutsEdgeForARead(int timeoutMs, Type expected, int framesSent)
        {
            using (var sim = new SimController("--silent"))
            using (var controller = new Controller(sim.Port, 1, TimeSpan.FromMilliseconds(timeoutMs)))
            {
                var error = Assert.Catch<OrvexException>(() => controller.ReadConfiguration());
                Assert.AreEqual(expected, error.GetType(), error.Message);
                Assert.AreEqual(framesSent, sim.Frames.Length);
            }
        }

        [Test]
        public void AMissingPortSaysSo()
        {
            var error = Assert.Throws<PortOpenException>(() => new Controller("/dev/orvex-no-such-port"));
            Assert.AreEqual(PortOpenReason.Missing, error.Reason);
            StringAssert.Contains("/dev/orvex-no-such-port", error.Message);
        }

        [Test]
        public void ACommandOnAClosedControllerFails()
        {
            using (var sim = new SimController())
            using (var controller = new Controller(sim.Port))
            {
                controller.Close();
                Assert.Throws<NotOpenException>(() => controller.Channels[1].Output = true);
                controller.Open(sim.Port);
                controller.Channels[1].Output = true;
            }
        }

        [Test]
        public void DisposingTwiceIsHarmless()
        {
            using (var sim = new SimController())
            {
                var controller = new Controller(sim.Port);
                controller.Dispose();
                controller.Dispose();
                Assert.IsTrue(controller.Handle.IsClosed);
            }
        }

        private static IEnumerable<TestCaseData> Uses()
        {
            yield return new TestCaseData((Action<Controller>)(c => c.ReadConfiguration())).SetName("read");
            yield return new TestCaseData((Action<Controller>)(c => c.Channels[1].Current = 10)).SetName("set a current");
            yield return new TestCaseData((Action<Controller>)(c => c.Timeout = TimeSpan.FromSeconds(1))).SetName("set the timeout");
            yield return new TestCaseData((Action<Controller>)(c => c.Close())).SetName("close");
            yield return new TestCaseData((Action<Controller>)(c => c.ForDevice(2))).SetName("for another device");
        }

        [TestCaseSource("Uses")]
        public void UseAfterDisposeThrows(Action<Controller> use)
        {
            using (var sim = new SimController())
            {
                var controller = new Controller(sim.Port);
                controller.Dispose();
                Assert.Throws<ObjectDisposedException>(() => use(controller));
                Assert.AreEqual(0, sim.Frames.Length);
            }
        }

        [Test]
        public void DisposeDuringACallOnAnotherThreadLetsTheCallFinish()
        {
            using (var sim = new SimController("--silent"))
            {
                var controller = new Controller(sim.Port);
                Exception seen = null;
                var reader = new Thread(() =>
                {
                    try { controller.ReadConfiguration(); }
                    catch (Exception e) { seen = e; }
                });
                reader.Start();
                while (sim.Frames.Length == 0)
                    Thread.Sleep(5);  // polls the log until the read is on the line
                controller.Dispose();
                Assert.IsTrue(reader.Join(TimeSpan.FromSeconds(10)));
                Assert.IsInstanceOf<AnswerTimeoutException>(seen);
                Assert.Throws<ObjectDisposedException>(() => controller.ReadConfiguration());
            }
        }

        [Test]
        public void ForDeviceSharesTheLine()
        {
            using (var sim = new SimController("--address 1,2"))
            using (var first = new Controller(sim.Port))
            using (var second = first.ForDevice(2))
            {
                second.Channels[1].Current = 77;
                Assert.AreEqual(2, second.ReadConfiguration().DeviceNumber);
                Assert.AreEqual(0, first.Channels[1].Current);
                first.Dispose();
                Assert.AreEqual(77, second.Channels[1].Current);
            }
        }

        [Test]
        public void TheFirstPollReportsTheLampsAlreadyFaulty()
        {
            using (var sim = new SimController("--lamp 3=short"))
            using (var controller = new Controller(sim.Port))
            {
                WatchEvent fault = controller.PollChanges().Single();
                Assert.AreEqual(WatchEventKind.LampFault, fault.Kind);
                Assert.AreEqual(3, fault.Channel);
                Assert.AreEqual((int)LampState.Short, fault.NewValue);
                CollectionAssert.IsEmpty(controller.PollChanges());
            }
        }

        [Test]
        public void TheLibraryVersionIsTheAssemblys()
        {
            var informational = (System.Reflection.AssemblyInformationalVersionAttribute)Attribute.GetCustomAttribute(
                typeof(Controller).Assembly, typeof(System.Reflection.AssemblyInformationalVersionAttribute));
            Assert.AreEqual(informational.InformationalVersion, Controller.LibraryVersion);
        }
    }
}
