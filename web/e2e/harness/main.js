import { mount } from 'svelte';
import '../../src/app.css';
import { formatDate, formatDay } from '../../src/lib/format.js';
import Bench from './Bench.svelte';

// The test says which component to show, and with what, in window.__BENCH__
// (set by an init script before this runs).
window.__lib = { formatDate, formatDay };
mount(Bench, { target: document.getElementById('app'), props: { setup: window.__BENCH__ ?? {} } });
