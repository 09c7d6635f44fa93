// The level meter reads the RMS level (0 to 1) on a decibel scale, so quiet
// speech still moves it: -60 dBFS and below is empty, 0 dBFS full.
const FLOOR_DB = -60;

export function levelPercent(rms: number): number {
  if (!Number.isFinite(rms) || rms <= 0) return 0;
  const db = 20 * Math.log10(Math.min(1, rms));
  return Math.max(0, Math.min(100, ((db - FLOOR_DB) / -FLOOR_DB) * 100));
}
