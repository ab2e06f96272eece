// Remaining-time estimate of a running alpha sync, and the duration text.

export function formatDuration(ms) {
  const s = Math.max(0, Math.round(ms / 1000));
  const hours = Math.floor(s / 3600);
  const minutes = Math.floor((s % 3600) / 60);
  const seconds = s % 60;
  if (hours > 0) return `${hours} 小时 ${minutes} 分 ${seconds} 秒`;
  if (minutes > 0) return `${minutes} 分 ${seconds} 秒`;
  return `${seconds} 秒`;
}

const MAX_SAMPLES = 40;
const REFERENCE_GAP = 8;
const PAGE_SIZE = 100;

// `timing` is the shared RuntimeTimingConfig (read at each update); `now` is the clock.
export class SyncEtaEstimator {
  constructor(timing, now = () => Date.now()) {
    this.timing = timing;
    this.now = now;
    this.samples = [];
    this.remainingMs = null;
    this.lastUpdateAt = null;
    this.isRunning = false;
  }

  reset() {
    this.samples = [];
    this.remainingMs = null;
    this.lastUpdateAt = null;
    this.isRunning = false;
  }

  update(status) {
    if (!status || !status.isRunning) {
      this.reset();
      return;
    }
    this.isRunning = true;
    const total = Number(status.totalCount) || 0;
    const scanned = Number(status.scannedCount) || 0;
    const now = this.now();
    if (this.lastUpdateAt !== null && this.remainingMs !== null) {
      this.remainingMs = Math.max(0, this.remainingMs - Math.max(0, now - this.lastUpdateAt));
    }
    this.lastUpdateAt = now;
    if (total <= 0 || scanned <= 0 || scanned >= total) {
      if (scanned >= total && total > 0) this.remainingMs = 0;
      return;
    }
    const left = total - scanned;
    const pagesLeft = Math.max(0, Math.ceil(total / PAGE_SIZE) - Math.ceil(scanned / PAGE_SIZE));
    const floor =
      left * this.timing.alphaSyncDetailIntervalMs + pagesLeft * this.timing.alphaSyncPageIntervalMs;

    const last = this.samples[this.samples.length - 1];
    if (last && last.scanned === scanned) last.time = now;
    else this.samples.push({ scanned, time: now });
    if (this.samples.length > MAX_SAMPLES) this.samples.splice(0, this.samples.length - MAX_SAMPLES);

    const newest = this.samples[this.samples.length - 1];
    let reference = null;
    for (let i = this.samples.length - 2; i >= 0; i--) {
      if (this.samples[i].scanned <= newest.scanned - REFERENCE_GAP) {
        reference = this.samples[i];
        break;
      }
    }
    if (!reference) {
      this.remainingMs = this.remainingMs === null ? floor : Math.max(floor, this.remainingMs);
      return;
    }
    const dScanned = newest.scanned - reference.scanned;
    const dt = newest.time - reference.time;
    if (dScanned <= 0 || dt <= 0) return;
    const candidate = Math.max(floor, Math.max(0, Math.round((dt / dScanned) * (total - scanned))));
    this.remainingMs =
      this.remainingMs === null ? candidate : Math.max(floor, Math.min(this.remainingMs, candidate));
  }

  get label() {
    if (!this.isRunning || this.remainingMs === null) return '';
    return `预计剩余 ${formatDuration(this.remainingMs)}`;
  }
}
