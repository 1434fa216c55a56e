import { mount } from 'svelte';
import '../../src/app.css';
import Bench from './Bench.svelte';

// The test says which component to show, and with what, in window.__BENCH__
// (set by an init script before this runs).
mount(Bench, { target: document.getElementById('app'), props: { spec: window.__BENCH__ } });
