import { mount } from 'svelte';
import './app.css';
import RootView from './screens/RootView.svelte';

mount(RootView, { target: document.getElementById('app') });
